// Listen for launches: the running instance's side of the instance socket, on the async runtime.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <exception>
#include <source_location>

#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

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
    socket_.async_read_some(asio::buffer(chunk_),
                            [self = shared_from_this()](const asio::error_code& ec, std::size_t n) {
                              self->on_read(ec, n);
                            });
  }

  void on_read(const asio::error_code& ec, std::size_t n) {
    if (!ec) {
      if (message_.size() + n > MAX_LAUNCH_MESSAGE) return finish("launch message too long");
      message_.append(chunk_.data(), n);
      return read();
    }
    if (ec != asio::error::eof) return finish(ec.message());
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
  std::array<char, 8192> chunk_{};
  std::string message_;
};

bool from_this_user(stream::socket& socket) {
  ucred peer{};
  socklen_t length = sizeof peer;
  return ::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 &&
         peer.uid == ::geteuid();
}

}  // namespace

void Listener::accept_next() {
  acceptor_.async_accept(
      asio::make_strand(io_),
      [self = shared_from_this()](const asio::error_code& ec, stream::socket socket) {
        if (ec == asio::error::operation_aborted) return;
        if (ec) {
          diagnostic("accept failed", ec.message());
          self->retry_.expires_after(ACCEPT_RETRY);
          self->retry_.async_wait([self](const asio::error_code& e) {
            if (!e) self->accept_next();
          });
          return;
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
  auto listener = std::make_shared<Listener>(io, std::move(handler));
  asio::error_code ec;
  auto& acceptor = listener->acceptor_;
  if (acceptor.open(stream(), ec); ec) return std::unexpected(ec.message());
  // On Linux a Unix socket file takes the socket's own mode (less the umask) at bind, so the
  // file never exists with wider rights, and the process umask stays untouched.
  if (::fchmod(acceptor.native_handle(), S_IRUSR | S_IWUSR) != 0)
    return std::unexpected(std::string("cannot restrict the socket's mode"));
  if (acceptor.bind(stream::endpoint(path), ec); ec) return std::unexpected(ec.message());
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec)
    return std::unexpected(ec.message());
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
