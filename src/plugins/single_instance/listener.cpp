// Listen for launches: the running instance's side of the instance socket, on the async runtime.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <source_location>

#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "plugins/single_instance/single_instance.hpp"

namespace kavuno::plugins::single_instance {

using stream = asio::local::stream_protocol;
namespace log = base::log;

namespace {
// A later launch writes its message and closes at once; one that stalls would hold up the rest.
constexpr auto CONNECTION_TIME = std::chrono::seconds(10);
// After a failed accept (for example no file descriptors left), before the next try.
constexpr auto ACCEPT_RETRY = std::chrono::milliseconds(200);

void diagnostic(std::string_view what, std::string_view detail,
                std::source_location where = std::source_location::current()) {
  log::record(log::Level::Warn, "kavuno_single_instance", "kavuno_single_instance",
              "src/plugins/single_instance/listener.cpp", where.line(), "{}: {}", what, detail);
}
}  // namespace

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(asio::io_context& io, LaunchHandler handler)
      : io_(io),
        acceptor_(asio::make_strand(io)),
        retry_(acceptor_.get_executor()),
        handler_(std::move(handler)) {}

  void accept_next();
  void deliver(const std::string& message) {
    try {
      handler_(split_launch_message(message));
    } catch (const std::exception& e) {
      diagnostic("launch handler failed", e.what());
    }
  }

  asio::io_context& io_;
  stream::acceptor acceptor_;
  asio::steady_timer retry_;
  LaunchHandler handler_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

namespace {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<Listener> owner, stream::socket socket)
      : owner_(std::move(owner)), socket_(std::move(socket)), timer_(socket_.get_executor()) {}

  void start() {
    timer_.expires_after(CONNECTION_TIME);
    timer_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
      if (!ec) self->socket_.close();
    });
    read();
  }

 private:
  void read() {
    socket_.async_read_some(asio::buffer(chunk_.get(), CHUNK),
                            [self = shared_from_this()](const asio::error_code& ec, std::size_t n) {
                              self->on_read(ec, n);
                            });
  }

  void on_read(const asio::error_code& ec, std::size_t n) {
    if (!ec) {
      // Past the bound the rest is read and thrown away: closing early would make the sender's
      // write fail, and a failed hand-over starts a second instance.
      if (!too_long_ && message_.size() + n > MAX_LAUNCH_MESSAGE) {
        too_long_ = true;
        std::string().swap(message_);
      }
      if (!too_long_) message_.append(chunk_.get(), n);
      return read();
    }
    if (ec != asio::error::eof) return finish(ec.message());
    if (too_long_) return finish("launch message too long");
    if (!base::is_valid_utf8(message_)) return finish("launch message is not UTF-8");
    timer_.cancel();
    owner_->deliver(message_);
    finish({});
  }

  void finish(std::string_view dropped) {
    if (!dropped.empty()) diagnostic("launch dropped", dropped);
    timer_.cancel();
    asio::error_code ignored;
    (void)socket_.close(ignored);
    owner_->accept_next();
  }

  std::shared_ptr<Listener> owner_;
  stream::socket socket_;
  asio::steady_timer timer_;
  static constexpr std::size_t CHUNK = std::size_t{64} * 1024;
  std::unique_ptr<char[]> chunk_ = std::make_unique<char[]>(CHUNK);
  std::string message_;
  bool too_long_ = false;
};

bool from_this_user(stream::socket& socket) {
  ucred peer{};
  socklen_t length = sizeof peer;
  return ::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 &&
         peer.uid == ::geteuid();
}

}  // namespace

// Asio's accept makes a descriptor without close-on-exec, which WebKit's child processes would
// inherit; accept4 makes it close-on-exec from the start.
void Listener::accept_next() {
  acceptor_.async_wait(
      stream::acceptor::wait_read, [self = shared_from_this()](const asio::error_code& ec) {
        if (ec == asio::error::operation_aborted) return;
        int fd = ec ? -1
                    : ::accept4(self->acceptor_.native_handle(), nullptr, nullptr,
                                SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0 && !ec && (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED))
          return self->accept_next();
        if (fd < 0) {
          diagnostic("accept failed", ec ? ec.message() : std::string(std::strerror(errno)));
          self->retry_.expires_after(ACCEPT_RETRY);
          self->retry_.async_wait([self](const asio::error_code& e) {
            if (!e) self->accept_next();
          });
          return;
        }
        asio::error_code assigned;
        stream::socket socket(asio::make_strand(self->io_));
        if (socket.assign(stream(), fd, assigned); assigned) {
          ::close(fd);
          diagnostic("accept failed", assigned.message());
          return self->accept_next();
        }
        if (!from_this_user(socket)) {
          diagnostic("launch dropped", "the peer is another user");
          return self->accept_next();
        }
        std::make_shared<Connection>(self, std::move(socket))->start();
      });
}

std::expected<std::shared_ptr<Listener>, std::string> listen_for_launches(asio::io_context& io,
                                                                          const std::string& path,
                                                                          LaunchHandler handler) {
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return std::unexpected("socket path too long: " + path);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // Made here rather than by Asio, whose sockets lack close-on-exec.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  auto fail = [fd](std::string_view step) {
    std::string why = fmt::format("{}: {}", step, std::strerror(errno));
    ::close(fd);
    return std::unexpected(std::move(why));
  };
  // On Linux a Unix socket file takes the socket's own mode (less the umask) at bind, so the
  // file never exists with wider rights, and the process umask stays untouched.
  if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) return fail("cannot restrict the socket's mode");
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return fail("bind");
  if (::listen(fd, SOMAXCONN) != 0) return fail("listen");

  auto listener = std::make_shared<Listener>(io, std::move(handler));
  asio::error_code ec;
  if (listener->acceptor_.assign(stream(), fd, ec); ec) {
    ::close(fd);
    return std::unexpected(ec.message());
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    listener->dev_ = st.st_dev;
    listener->ino_ = st.st_ino;
  }
  listener->accept_next();
  return listener;
}

bool still_bound(const Listener& listener, const std::string& path) {
  struct stat st {};
  return listener.ino_ != 0 && ::lstat(path.c_str(), &st) == 0 && st.st_dev == listener.dev_ &&
         st.st_ino == listener.ino_;
}

}  // namespace kavuno::plugins::single_instance
