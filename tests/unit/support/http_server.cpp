/*
 * Wraps cpp-httplib for tests. Certificate runs openssl for a short-lived self-signed localhost
 * certificate kept in its own TempDir; Server chooses plain or TLS by whether it got a certificate
 * and logs every request in a pre-routing hook. start() binds a free port, runs the listener on a
 * thread and waits until it serves. TrustedTlsSuite makes one certificate per suite and points
 * SSL_CERT_FILE at it.
 */
#include "support/http_server.hpp"

#include <chrono>
#include <cstdlib>

namespace kavuno::testing {

Certificate::Certificate() {
  std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
      " -days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost"
      " -keyout " +
      key.string() + " -out " + cert.string() + " >/dev/null 2>&1";
  // A missing openssl or a failed run aborts the test binary.
  if (run(cmd) != 0) std::abort();
}

Server::Server(const Certificate* tls) {
  if (tls)
    server_ = std::make_unique<httplib::SSLServer>(tls->cert.c_str(), tls->key.c_str());
  else
    server_ = std::make_unique<httplib::Server>();
  tls_ = tls != nullptr;
  // Recorded before the answer goes out, so a client never sees an answer before its record.
  server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    std::lock_guard lock(mutex_);
    requests_.push_back(req);
    // Unhandled passes the request on to the normal routes after it is recorded.
    return httplib::Server::HandlerResponse::Unhandled;
  });
}

Server::~Server() { stop(); }

void Server::start() {
  port_ = server_->bind_to_any_port("127.0.0.1");
  // start returns only once is_running holds, so a request made right after it finds the server
  // listening.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void Server::stop() {
  // joinable guards against stop before start and against a second stop, such as an explicit one
  // followed by the destructor's.
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

std::string Server::url(std::string_view path) const {
  // TLS URLs use "localhost" because the certificate names only that host.
  return (tls_ ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port_) +
         std::string(path);
}

std::vector<httplib::Request> Server::requests() {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t Server::hits(std::string_view path) {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& r : requests_) n += r.path == path;
  return n;
}

void TrustedTlsSuite::SetUpTestSuite() {
  cert_ = new Certificate();
  // Set once for the whole suite; TearDownTestSuite unsets it rather than restoring any earlier
  // value.
  setenv("SSL_CERT_FILE", cert_->cert.c_str(), 1);
}

void TrustedTlsSuite::TearDownTestSuite() {
  unsetenv("SSL_CERT_FILE");
  delete cert_;
  cert_ = nullptr;
}

}  // namespace kavuno::testing
