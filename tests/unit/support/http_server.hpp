// Local HTTP and HTTPS servers on 127.0.0.1, with throw-away certificates for "localhost".
#pragma once

#include <httplib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/files.hpp"

namespace kavuno::testing {

// A self-signed certificate for "localhost" only, made with the openssl command.
struct Certificate {
  Certificate();
  TempDir dir;
  std::filesystem::path cert = dir.path() / "cert.pem";
  std::filesystem::path key = dir.path() / "key.pem";
};

// A server on 127.0.0.1 and a free port, plain or TLS, serving from start() until destroyed.
class Server {
 public:
  explicit Server(const Certificate* tls = nullptr);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  httplib::Server& routes() { return *server_; }
  void start();
  void stop();

  int port() const { return port_; }
  // TLS servers are named by the certificate's host name.
  std::string url(std::string_view path) const;
  std::vector<httplib::Request> requests();
  std::size_t hits(std::string_view path);

 private:
  std::unique_ptr<httplib::Server> server_;
  bool tls_ = false;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<httplib::Request> requests_;
};

// A suite whose TLS servers share one certificate, trusted through SSL_CERT_FILE (the way the
// system trust store is located) while the suite runs.
class TrustedTlsSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  static inline Certificate* cert_ = nullptr;
};

}  // namespace kavuno::testing
