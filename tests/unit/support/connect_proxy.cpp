/*
 * Runs a loopback CONNECT proxy for tests. The constructor binds a listener on a kernel-chosen
 * port and starts an accept thread, which starts one thread per client running serve. serve reads
 * the request head and records the target under the mutex, then either answers 502 or opens a
 * loopback connection and relays bytes both ways. Shutdown goes through the stop pipe: one written
 * byte makes its read end readable to every poll, so the acceptor and all relays return and the
 * destructor can join them. ProxyEnvironment separately swaps the process's proxy variables for
 * its lifetime.
 */
#include "support/connect_proxy.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace kavuno::testing {
namespace {

// Cap on buffered head bytes; the read loop stops once it is reached, though a single recv of up
// to 16384 bytes can carry the head past it.
constexpr std::size_t kMaxHead = 8192;

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // Loops because send may take fewer bytes than asked; MSG_NOSIGNAL turns a write to a closed
    // peer into an error return instead of SIGPIPE, so a hung-up peer ends the relay rather than
    // the test process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

int connect_local(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // On a failed connect the socket made here is closed, so callers only ever get a connected fd or
  // -1.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The port of "localhost:<port>" or "127.0.0.1:<port>"; 0 for any other target.
int local_port(std::string_view target) {
  // rfind takes the last colon, so "localhost:4433" splits into host "localhost" and digits
  // "4433".
  auto colon = target.rfind(':');
  if (colon == std::string_view::npos) return 0;
  auto host = target.substr(0, colon);
  if (host != "localhost" && host != "127.0.0.1") return 0;
  auto digits = target.substr(colon + 1);
  int port = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  // from_chars must consume every digit: "localhost:44x" stops at 'x' and gives 0, as do an empty
  // port, "0" and "70000".
  if (ec != std::errc() || end != digits.data() + digits.size() || port <= 0 || port > 65535)
    return 0;
  return port;
}

}  // namespace

ConnectProxy::ConnectProxy() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The zero-initialised port asks the kernel for a free port, which getsockname then reads back
  // into addr; any failed step aborts, since no test can use a half-made proxy.
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe2(stop_, O_CLOEXEC) != 0)
    std::abort();
  port_ = ntohs(addr.sin_port);
  // The acceptor starts last because it reads listener_ and stop_, which must already be set.
  acceptor_ = std::thread([this] { accept_loop(); });
}

ConnectProxy::~ConnectProxy() {
  // Nobody reads the byte back, so the pipe stays readable and every current and later poll on
  // stop_[0] sees the stop.
  if (::write(stop_[1], "x", 1) != 1) std::abort();
  acceptor_.join();
  // Connections are joined only after the acceptor has returned, because only the acceptor appends
  // to connections_.
  for (auto& t : connections_) t.join();
  ::close(listener_);
  ::close(stop_[0]);
  ::close(stop_[1]);
}

std::string ConnectProxy::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void ConnectProxy::refuse(const std::string& target) {
  std::lock_guard lock(mutex_);
  refused_.insert(target);
}

std::vector<std::string> ConnectProxy::targets() {
  std::lock_guard lock(mutex_);
  return targets_;
}

void ConnectProxy::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    // A failed poll, such as one interrupted by a signal, is simply retried.
    if (::poll(fds, 2, -1) < 0) continue;
    // Stop is tested before accept, so a client still waiting in the backlog is never served once
    // stop is signalled.
    if (fds[1].revents) return;
    int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    // Each client thread is kept in connections_ until the destructor joins it, even after its
    // connection has closed.
    if (client >= 0) connections_.emplace_back([this, client] { serve(client); });
  }
}

void ConnectProxy::serve(int client) {
  // Waits until `fd` has data; false when the proxy stops first.
  auto wait = [this](int fd) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    return ::poll(fds, 2, -1) > 0 && !fds[1].revents;
  };

  std::string head;
  char buf[16384];
  // Reads until the blank line ending the head or the size cap; any bytes after the blank line
  // stay in head and are forwarded upstream below.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < kMaxHead) {
    if (!wait(client)) break;
    ssize_t n = ::recv(client, buf, sizeof buf, 0);
    if (n <= 0) break;
    head.append(buf, static_cast<std::size_t>(n));
  }
  auto end = head.find("\r\n\r\n");
  // Without a complete head (the peer closed, the proxy stopped, or the cap was reached) the
  // client is dropped with no reply.
  if (end == std::string::npos) {
    ::close(client);
    return;
  }
  // "CONNECT localhost:4433 HTTP/1.1"
  std::string_view line = std::string_view(head).substr(0, head.find("\r\n"));
  std::string target;
  if (line.starts_with("CONNECT ")) {
    line.remove_prefix(8);
    // A request that is not CONNECT leaves target empty; it is not recorded, and local_port gives
    // 0 for it, so it gets the 502.
    target = std::string(line.substr(0, line.find(' ')));
  }
  bool refused = false;
  {
    std::lock_guard lock(mutex_);
    if (!target.empty()) targets_.push_back(target);
    // The target is recorded before the refusal check, so targets() lists refused attempts too.
    refused = refused_.contains(target);
  }
  // A refused target, a non-local target (port 0) and a failed connect all end in the same 502
  // reply.
  int port = refused ? 0 : local_port(target);
  int upstream = port ? connect_local(port) : -1;
  if (upstream < 0) {
    constexpr std::string_view body = "no tunnel\n";
    (void)write_all(client,
                    "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain\r\n"
                    "Content-Length: " +
                        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                        std::string(body));
    ::close(client);
    return;
  }
  // The 200 goes out before the early tunnel bytes reach upstream; if either write fails the relay
  // loop is skipped.
  bool open = write_all(client, "HTTP/1.1 200 Connection established\r\n\r\n") &&
              write_all(upstream, std::string_view(head).substr(end + 4));
  // Relay both ways until either side closes or the proxy stops.
  while (open) {
    pollfd fds[3] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    // A stop ends the relay at once, even while data is still pending on either socket.
    if (::poll(fds, 3, -1) < 0 || fds[2].revents) break;
    for (int i = 0; i < 2 && open; ++i) {
      if (!fds[i].revents) continue;
      ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      // 1 - i picks the other socket, so bytes read from the client (0) go to upstream (1) and the
      // reverse; a zero-byte recv from a closed peer or a failed write ends both directions.
      open = n > 0 && write_all(fds[1 - i].fd, std::string_view(buf, static_cast<std::size_t>(n)));
    }
  }
  ::close(upstream);
  ::close(client);
}

ProxyEnvironment::ProxyEnvironment(const char* name, const std::string& value) {
  for (const char* var : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                          "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    const char* old = std::getenv(var);
    // Each variable's old value is kept, or nullopt when it was unset, so the destructor can tell
    // restoring from unsetting.
    saved_.emplace_back(var, old ? std::optional<std::string>(old) : std::nullopt);
    ::unsetenv(var);
  }
  ::setenv(name, value.c_str(), 1);
}

ProxyEnvironment::~ProxyEnvironment() {
  // Each saved variable is put back to its old value or unset again, including the one that was
  // set to `name` when it is among the eight.
  for (const auto& [var, old] : saved_) {
    if (old)
      ::setenv(var, old->c_str(), 1);
    else
      ::unsetenv(var);
  }
}

}  // namespace kavuno::testing
