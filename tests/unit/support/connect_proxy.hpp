// A tunnelling HTTP proxy on 127.0.0.1: it answers CONNECT by opening a tunnel to a port on
// 127.0.0.1 ("localhost:<port>" or "127.0.0.1:<port>"), or by refusing chosen targets.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kavuno::testing {

class ConnectProxy {
 public:
  ConnectProxy();  // listening on a free port until destroyed
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  // "http://127.0.0.1:<port>", for HTTPS_PROXY and the like.
  std::string url() const;
  // CONNECT to `target` ("localhost:4433") gets "HTTP/1.1 502 Bad Gateway" and no tunnel.
  void refuse(const std::string& target);
  // The targets of the CONNECT requests received so far, in order.
  std::vector<std::string> targets();

 private:
  void accept_loop();
  void serve(int client);

  int listener_ = -1;
  int port_ = 0;
  int stop_[2] = {-1, -1};  // a pipe whose read end becomes readable when the proxy stops
  std::mutex mutex_;
  std::set<std::string> refused_;
  std::vector<std::string> targets_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

// While alive, the proxy variables of the environment (both cases of HTTP_PROXY, HTTPS_PROXY,
// ALL_PROXY and NO_PROXY) are unset but for `name`, which is `value`; they are restored after.
class ProxyEnvironment {
 public:
  ProxyEnvironment(const char* name, const std::string& value);
  ~ProxyEnvironment();
  ProxyEnvironment(const ProxyEnvironment&) = delete;
  ProxyEnvironment& operator=(const ProxyEnvironment&) = delete;

 private:
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

}  // namespace kavuno::testing
