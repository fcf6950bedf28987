// Test helpers: temporary folders, local HTTP(S) servers, minisign keys and signatures.
#pragma once

#include <httplib.h>
#include <sodium.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"

namespace updater_test {

namespace fs = std::filesystem;

// mkdtemp fills in the X's and creates the folder in one step, giving each call its own folder;
// failure aborts because the helpers have no error path.
inline fs::path temp_dir() {
  std::string tmpl = (fs::temp_directory_path() / "kavuno-u1-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

// A folder removed at the end of the scope.
struct TempDir {
  // The folder is created when a TempDir is constructed, through this default member initializer.
  fs::path path = temp_dir();
  ~TempDir() {
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

inline void write_file(const fs::path& p, std::string_view text) {
  // Binary mode writes the bytes exactly as given; a failure to open or write is not reported.
  std::ofstream out(p, std::ios::binary);
  out << text;
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline int run(const std::string& command) {
  int status = std::system(command.c_str());
  // A command ended by a signal, not a normal exit, yields -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string b64(std::string_view bytes) {
  // sodium_init is called first because b64 can run before any Keypair has set libsodium up.
  if (sodium_init() < 0) std::abort();
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  // sodium_base64_ENCODED_LEN counts a terminating NUL, which is dropped here.
  out.resize(out.size() - 1);
  return out;
}

inline std::span<const std::byte> bytes_of(std::string_view s) {
  // The span points into the caller's storage and is only valid while that string lives.
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

// A self-signed certificate for "localhost" only, made with the openssl command.
struct Certificate {
  TempDir dir;
  fs::path cert = dir.path / "cert.pem";
  fs::path key = dir.path / "key.pem";
  Certificate() {
    std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
        " -days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost"
        " -keyout " +
        key.string() + " -out " + cert.string() + " >/dev/null 2>&1";
    // The key and certificate are made once when the object is built, and a failing openssl
    // command aborts the run.
    if (run(cmd) != 0) std::abort();
  }
};

// A local server on 127.0.0.1 and a free port, plain or TLS, serving until destroyed.
class Server {
 public:
  explicit Server(const Certificate* tls = nullptr) {
    if (tls)
      server_ = std::make_unique<httplib::SSLServer>(tls->cert.c_str(), tls->key.c_str());
    else
      server_ = std::make_unique<httplib::Server>();
    tls_ = tls != nullptr;
    // Recorded before the answer goes out, so a client never sees an answer before its record.
    server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard lock(mutex_);
      requests_.push_back(req);
      return httplib::Server::HandlerResponse::Unhandled;
    });
  }
  ~Server() { stop(); }

  httplib::Server& routes() { return *server_; }

  void start() {
    // Binding to port zero's equivalent picks a free port on loopback, so parallel tests don't
    // collide; port() stays 0 until start.
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void stop() {
    // A second call, or a call before start, finds no joinable thread and does nothing;
    // server_->stop ends listen_after_bind so the join can return.
    if (thread_.joinable()) {
      server_->stop();
      thread_.join();
    }
  }

  int port() const { return port_; }
  // TLS servers are named by the certificate's host name.
  std::string url(std::string_view path) const {
    return (tls_ ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port_) +
           std::string(path);
  }
  std::vector<httplib::Request> requests() {
    std::lock_guard lock(mutex_);
    // A copy is returned under the lock because the server thread keeps appending.
    return requests_;
  }
  std::size_t hits(std::string_view path) {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    // Counts requests whose path equals the argument exactly.
    for (const auto& r : requests_) n += r.path == path;
    return n;
  }

 private:
  std::unique_ptr<httplib::Server> server_;
  bool tls_ = false;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<httplib::Request> requests_;
};

// A minisign key pair made with libsodium, writing minisign files itself.
struct Keypair {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  std::string key_id;

  Keypair() {
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(pk, sk);
    // The id is random and independent of the key, so a test can copy it onto another Keypair.
    key_id.resize(8);
    randombytes_buf(key_id.data(), key_id.size());
  }

  std::string public_file() const {
    // The public-key line is base64 of "Ed", the 8-byte id and the 32-byte public key.
    return "untrusted comment: minisign public key\n" +
           b64("Ed" + key_id + std::string(reinterpret_cast<const char*>(pk), sizeof pk)) + "\n";
  }
  // The setting's form: base64 of the public-key file.
  std::string pubkey() const { return b64(public_file()); }

  std::string sign_raw(std::string_view msg) const {
    unsigned char sig[crypto_sign_BYTES];
    // A detached Ed25519 signature of crypto_sign_BYTES (64) bytes over msg.
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(msg.data()),
                         msg.size(), sk);
    return std::string(reinterpret_cast<const char*>(sig), sizeof sig);
  }

  // The signature file over `data`: "ED" (prehashed) or "Ed" (legacy).
  std::string signature_file(std::string_view data, std::string_view trusted,
                             bool prehashed = true) const {
    std::string sig;
    if (prehashed) {
      unsigned char digest[crypto_generichash_BYTES_MAX];
      // Prehashing signs the 64-byte BLAKE2b digest of the data; legacy signs the data itself.
      crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()),
                         data.size(), nullptr, 0);
      sig = sign_raw(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
    } else {
      sig = sign_raw(data);
    }
    // Signing the signature bytes followed by the trusted comment binds that comment to this
    // signature.
    std::string global = sign_raw(sig + std::string(trusted));
    return "untrusted comment: signature from test key\n" +
           b64(std::string(prehashed ? "ED" : "Ed") + key_id + sig) +
           "\ntrusted comment: " + std::string(trusted) + "\n" + b64(global) + "\n";
  }
  std::string signature(std::string_view data, std::string_view trusted,
                        bool prehashed = true) const {
    return b64(signature_file(data, trusted, prehashed));
  }
};

// Captures the update service's records while alive.
class LogCapture {
 public:
  LogCapture() {
    // The sink is process-wide, and the destructor clears it, so only one LogCapture should be
    // alive at a time.
    kavuno::base::log::set_sink([this](const kavuno::base::log::Record& r) {
      std::lock_guard lock(mutex_);
      records_.push_back(r);
    });
  }
  ~LogCapture() { kavuno::base::log::set_sink(nullptr); }
  std::vector<kavuno::base::log::Record> records() {
    std::lock_guard lock(mutex_);
    return records_;
  }
  // A record matches only on the same level and the exact message text.
  bool has(kavuno::base::log::Level level, std::string_view text) {
    for (const auto& r : records())
      if (r.level == level && r.message == text) return true;
    return false;
  }

 private:
  std::mutex mutex_;
  std::vector<kavuno::base::log::Record> records_;
};

}  // namespace updater_test
