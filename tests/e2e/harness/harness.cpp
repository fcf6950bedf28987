/*
 * Drives end-to-end tests against the real program. It starts a private Xvfb server, optionally
 * with X resources and openbox, and works it through xdotool, xprop and import run as child
 * processes. The program under test is launched in its own process group, with its XDG folders
 * pointed into a per-test scratch folder that is removed when the test passes and kept when it
 * fails. With a hook, the program connects back over a Unix socket. A reader thread splits its
 * newline-delimited JSON into answers (messages with an "id") and events. request and wait_event
 * wait on these through one shared mutex and condition variable.
 */
#include "harness.hpp"

// Before Xlib, whose macros (None, Bool, Status) clash with it.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "support/scratch.hpp"

// The process environment, which spawn copies into every child before applying its own overrides.
extern char** environ;

namespace kavuno::e2e {
namespace {

// A fresh file name in the running test's folder.
std::string temp_path(const std::string& stem) {
  // Atomic so that calls from the reader thread and the test thread never share a number. It is
  // never reset, so names such as "1-xvfb.log" and "2-out" keep rising across tests.
  static std::atomic<int> counter = 0;
  return scratch_dir() + std::to_string(++counter) + "-" + stem;
}

// The pointers borrow the strings' storage, so `argv` must outlive the posix_spawn call. The
// trailing null ends the list as posix_spawn requires.
std::vector<char*> c_argv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// Starts argv with the current environment plus `env`, stdout/stderr to the given files.
pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const std::string& out_path, const std::string& err_path,
            std::vector<std::pair<int, int>> keep_fds = {}, const std::string& cwd = {}) {
  // The inherited environment goes into a map first, and `env` then overwrites it. For example, a
  // DISPLAY given in `env` replaces the inherited one instead of adding a second entry. Entries
  // without "=" are dropped.
  std::map<std::string, std::string> all;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    if (eq != std::string::npos) all[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (auto& [k, v] : env) all[k] = v;
  std::vector<std::string> envs;
  for (auto& [k, v] : all) envs.push_back(k + "=" + v);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input reads from /dev/null, so a child reading it gets end of file at once. Output
  // files are truncated and made owner-only.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  // Each pair duplicates the parent's descriptor `from` onto `to` in the child. Display uses this
  // to hand the pipe's write end to Xvfb as descriptor 3.
  for (auto [from, to] : keep_fds) posix_spawn_file_actions_adddup2(&actions, from, to);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A fresh process group, so the program's children can be signalled together.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child's pid its process-group id, which is what lets Program signal -pid_ to
  // reach the program's children.
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  auto args = c_argv(argv);
  auto envp = c_argv(envs);
  int rc = posix_spawn(&pid, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number instead of setting errno, hence strerror(rc).
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

// A file that cannot be opened yields an empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// SIGTERM first when given a grace, so that a server such as Xvfb removes its socket and lock.
void stop(pid_t pid, std::chrono::milliseconds grace = 0ms) {
  // A pid of zero or less names no child, and kill with such a value would signal whole process
  // groups.
  if (pid <= 0) return;
  // Polls every 10ms. A 2s grace gives about 200 checks, and a process still alive after them gets
  // SIGKILL and a blocking reap.
  if (grace > 0ms) {
    ::kill(pid, SIGTERM);
    for (auto deadline = std::chrono::steady_clock::now() + grace;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(10ms))
      if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// Shared by scratch_dir and the ScratchKeeper listener, which may run at test end while other
// threads still ask for paths.
std::mutex g_scratch_mutex;
std::string g_scratch;  // the running test's folder, once made

// Removes the folder when its test ends, or keeps it and says where when the test failed.
class ScratchKeeper final : public ::testing::EmptyTestEventListener {
  // The name is reported as "Suite.Name".
  void OnTestEnd(const ::testing::TestInfo& info) override {
    finish(info.result()->Failed(), std::string(info.test_suite_name()) + "." + info.name());
  }
  // A folder made outside any test (a suite's or an environment's set-up).
  void OnTestProgramEnd(const ::testing::UnitTest& unit) override {
    finish(unit.Failed(), "outside a test");
  }
  // Exchanging empties g_scratch, so the next test makes a fresh folder. At program end after a
  // normal run there is then nothing left and finish returns.
  static void finish(bool failed, const std::string& what) {
    std::string dir;
    {
      std::lock_guard lock(g_scratch_mutex);
      dir = std::exchange(g_scratch, {});
    }
    if (dir.empty()) return;
    if (failed) {
      kavuno::testing::keep_scratch_folder(dir);
      std::printf("[ KEPT     ] %s: %s\n", what.c_str(), dir.c_str());
      std::fflush(stdout);
      return;
    }
    // Errors go to an error_code so that a failed removal cannot throw out of a gtest listener.
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

}  // namespace

std::string scratch_dir() {
  // Appends the listener once per process, on the first call. gtest's listener list takes
  // ownership of the new object.
  static const bool keeper_added = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new ScratchKeeper);
    return true;
  }();
  (void)keeper_added;
  std::lock_guard lock(g_scratch_mutex);
  // The folder is made lazily; the trailing "/" lets callers append file names directly.
  if (g_scratch.empty())
    g_scratch =
        kavuno::testing::make_scratch_folder(kavuno::testing::E2E_SCRATCH_PREFIX).string() + "/";
  return g_scratch;
}
std::string instance_socket() { return scratch_dir() + "com_kavuno_desktop_si.sock"; }
// Lies under the XDG_CONFIG_HOME that Program gives the program by default (scratch_dir() +
// "config").
std::string state_file() { return scratch_dir() + "config/com.kavuno.desktop/.window-state.json"; }

// Checks every 50ms, then once more after the deadline, so a condition met during the last sleep
// still counts. A zero timeout means a single check.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return condition();
}

std::string launcher_path() { return KAVUNO_E2E_LAUNCHER; }
std::string web_origin() { return KAVUNO_E2E_WEB_ORIGIN; }
int web_origin_port() { return KAVUNO_E2E_PORT; }

// ---------------------------------------------------------------- Screenshot

Rgb Screenshot::pixel(int x, int y) const {
  // Out-of-range coordinates give a default Rgb.
  if (x < 0 || y < 0 || x >= width || y >= height) return {};
  // Row-major with 3 bytes per pixel; for width 800, pixel (10, 2) starts at (2*800+10)*3 = 4830.
  std::size_t at = (std::size_t(y) * width + x) * 3;
  return {rgb[at], rgb[at + 1], rgb[at + 2]};
}

// Writes the raw bytes to a temporary file and converts them with ImageMagick's convert. Its exit
// status is ignored, so a failed conversion leaves no PNG and raises no error; the raw file is
// removed either way.
void Screenshot::save_png(const std::string& path) const {
  std::string raw = temp_path("shot.rgb");
  {
    std::ofstream out(raw, std::ios::binary);
    out.write(reinterpret_cast<const char*>(rgb.data()), std::streamsize(rgb.size()));
  }
  std::string cmd = "convert -size " + std::to_string(width) + "x" + std::to_string(height) +
                    " -depth 8 rgb:" + raw + " " + path;
  (void)std::system(cmd.c_str());
  ::unlink(raw.c_str());
}

// ---------------------------------------------------------------- Display

Display::Display(DisplayOptions options) : options_(options) {
  // With -displayfd 3, Xvfb writes the display number it chose, then a newline, to descriptor 3.
  // The parent closes its copy of the write end so that a dying Xvfb produces end of file on the
  // read end.
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
  std::string screen = std::to_string(options.width) + "x" + std::to_string(options.height) + "x24";
  std::string log = temp_path("xvfb.log");
  xvfb_ = spawn(
      {"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"},
      {}, "/dev/null", log, {{pipe_fds[1], 3}});
  ::close(pipe_fds[1]);
  std::string number;
  char c;
  // Reads one byte at a time, each poll waiting up to 20s; stops at the newline, end of file, an
  // error or a timeout. For example "99\n" gives name ":99".
  pollfd p{pipe_fds[0], POLLIN, 0};
  while (::poll(&p, 1, 20000) > 0 && ::read(pipe_fds[0], &c, 1) == 1 && c != '\n') number += c;
  ::close(pipe_fds[0]);
  // No number means Xvfb never reported a display; its log goes into the error text.
  if (number.empty()) {
    stop(xvfb_);
    throw std::runtime_error("Xvfb did not start: " + read_file(log));
  }
  name_ = ":" + number;
  if (!options.resources.empty()) {
    // As xrdb -merge would leave them: every client reads them when it opens the display.
    ::Display* x = XOpenDisplay(name_.c_str());
    if (!x) throw std::runtime_error("cannot open " + name_);
    XChangeProperty(x, DefaultRootWindow(x), XInternAtom(x, "RESOURCE_MANAGER", False), XA_STRING,
                    8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(options.resources.data()),
                    int(options.resources.size()));
    XCloseDisplay(x);
  }
  if (options.window_manager) {
    wm_ = spawn({"/usr/bin/openbox"}, {{"DISPLAY", name_}}, "/dev/null", "/dev/null");
    // Wait until openbox owns the window-manager selection.
    for (int i = 0; i < 100; ++i) {
      auto [rc, out] = run({"/usr/bin/xprop", "-root", "_NET_SUPPORTING_WM_CHECK"});
      if (rc == 0 && out.find("window id") != std::string::npos) break;
      std::this_thread::sleep_for(50ms);
    }
  }
}

// The window manager is killed at once; Xvfb gets 2s of SIGTERM grace.
Display::~Display() {
  stop(wm_);
  stop(xvfb_, 2s);
}

// Blocks until the child exits. Standard output is captured through a temporary file and standard
// error is discarded.
std::pair<int, std::string> Display::run(const std::vector<std::string>& argv) const {
  std::string out = temp_path("out");
  pid_t pid = spawn(argv, {{"DISPLAY", name_}}, out, "/dev/null");
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::string text = read_file(out);
  ::unlink(out.c_str());
  // A signalled child reports 128 plus the signal, as shells do; SIGKILL (9) gives 137.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), text};
}

void Display::click(int x, int y, int button) const {
  // --sync waits until the pointer has really moved before the click is sent.
  run({"/usr/bin/xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y), "click",
       std::to_string(button)});
}

void Display::double_click(int x, int y) const {
  // Two presses of button 1, 80ms apart.
  run({"/usr/bin/xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y), "click",
       "--repeat", "2", "--delay", "80", "1"});
}

void Display::key(const std::string& keys) const { run({"/usr/bin/xdotool", "key", keys}); }

Screenshot Display::screenshot() const {
  std::string path = temp_path("shot.rgb");
  run({"/usr/bin/import", "-window", "root", "-depth", "8", "rgb:" + path});
  Screenshot shot;
  shot.width = options_.width;
  shot.height = options_.height;
  std::string data = read_file(path);
  ::unlink(path.c_str());
  shot.rgb.assign(data.begin(), data.end());
  // Resizing to width*height*3 pads missing bytes with zeros or cuts extra ones, so pixel()
  // indexing stays within the vector even when import fails.
  shot.rgb.resize(std::size_t(shot.width) * shot.height * 3);
  return shot;
}

std::optional<unsigned long> Display::find_window(const std::string& title) const {
  // The title is anchored with ^ and $ so that only an exact name matches. Only the first id
  // printed is used.
  auto [rc, out] = run({"/usr/bin/xdotool", "search", "--name", "^" + title + "$"});
  if (rc != 0 || out.empty()) return std::nullopt;
  return std::stoul(out.substr(0, out.find('\n')));
}

// Sends WM_DELETE_WINDOW inside WM_PROTOCOLS, the client message a window manager's close button
// sends.
void Display::send_close(unsigned long window) const {
  ::Display* x = XOpenDisplay(name_.c_str());
  if (!x) throw std::runtime_error("cannot open display " + name_);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = long(XInternAtom(x, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(x, window, False, NoEventMask, &event);
  XFlush(x);
  XCloseDisplay(x);
}

// ---------------------------------------------------------------- Program

Program::Program(const Display& display, ProgramOptions options) : display_(display) {
  // try_emplace keeps any XDG folder the caller set; the others default into the scratch folder.
  auto env = options.env;
  env.try_emplace("XDG_CONFIG_HOME", scratch_dir() + "config");
  // A runtime folder of the test's own, so that no instance of another test is found there.
  if (!env.contains("XDG_RUNTIME_DIR")) {
    std::filesystem::create_directory(scratch_dir() + "run");
    std::filesystem::permissions(scratch_dir() + "run", std::filesystem::perms::owner_all);
    env["XDG_RUNTIME_DIR"] = scratch_dir() + "run";
  }
  env.try_emplace("XDG_DATA_HOME", scratch_dir() + "data");
  env.try_emplace("XDG_CACHE_HOME", scratch_dir() + "cache");
  env.try_emplace("KAVUNO_E2E_INSTANCE_DIR", scratch_dir());
  env["DISPLAY"] = display.name();
  if (!options.env.contains("WAYLAND_DISPLAY")) env.erase("WAYLAND_DISPLAY");
  if (options.hook) {
    // The path must fit in sun_path with its terminating NUL, hence the >= test.
    socket_path_ = temp_path("hook.sock");
    if (socket_path_.size() >= sizeof(sockaddr_un::sun_path))
      throw std::runtime_error("socket path too long: " + socket_path_);
    // Close-on-exec keeps the listening socket out of the program. A backlog of 1 fits the one
    // connection the reader accepts.
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_path_.c_str(), sizeof addr.sun_path - 1);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 1) != 0)
      throw std::runtime_error("cannot listen on " + socket_path_);
    env["KAVUNO_E2E_HOOK"] = socket_path_;
  }
  stderr_path_ = temp_path("stderr");
  std::string launcher = options.launcher.empty() ? KAVUNO_E2E_LAUNCHER : options.launcher;
  // The wrapper prefixes the command line: wrapper {"a", "b"}, launcher L and args {"x"} give "a b
  // L x".
  std::vector<std::string> argv = options.wrapper;
  argv.push_back(launcher);
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  pid_ = spawn(argv, env, "/dev/null", stderr_path_, {}, options.cwd);
  if (options.hook) reader_ = std::thread([this] { reader(); });
}

// Kills both the group and the pid itself, then waits up to 5s.
Program::~Program() {
  if (running()) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    wait_exit(5s);
  }
  {
    std::lock_guard lock(mutex_);
    // Setting closed_ under the mutex stops the reader's accept loop. Shutdown then wakes a
    // blocked read, and the reader is joined before the descriptors are closed so it never reads a
    // closed or reused one.
    closed_ = true;
  }
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  if (reader_.joinable()) reader_.join();
  if (fd_ >= 0) ::close(fd_);
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (!socket_path_.empty()) ::unlink(socket_path_.c_str());
  // Standard error stays in the test's folder, kept when the test fails.
}

void Program::reader() {
  // Accept the program's one connection, then read JSON lines.
  for (;;) {
    // The 200ms poll lets the reader notice closed_ while no connection has come.
    pollfd p{listen_fd_, POLLIN, 0};
    int r = ::poll(&p, 1, 200);
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
    }
    if (r > 0) break;
  }
  // Only this one connection is ever accepted.
  int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  {
    std::lock_guard lock(mutex_);
    fd_ = fd;
  }
  // Wakes a request() that is waiting for fd_ to be set.
  changed_.notify_all();
  std::string buffer;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    buffer.append(chunk, std::size_t(n));
    std::size_t nl;
    while ((nl = buffer.find('\n')) != std::string::npos) {
      // Parsing with exceptions off turns a malformed line into a discarded value. It has no "id",
      // so it lands among the events.
      json message = json::parse(buffer.substr(0, nl), nullptr, false);
      buffer.erase(0, nl + 1);
      std::lock_guard lock(mutex_);
      if (message.contains("id"))
        answers_[message["id"].get<int>()] = message;
      else
        events_.push_back(message);
      changed_.notify_all();
    }
  }
  std::lock_guard lock(mutex_);
  // At end of file or a read error, closed_ is set so that every waiter stops waiting.
  closed_ = true;
  changed_.notify_all();
}

// Returns the first matching event at index `from` or later. Passing events().size() taken before
// an action ignores everything that came earlier.
std::optional<json> Program::wait_event(std::function<bool(const json&)> match,
                                        std::chrono::milliseconds timeout, std::size_t from) {
  std::unique_lock lock(mutex_);
  std::size_t seen = from;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (; seen < events_.size(); ++seen)
      if (match(events_[seen])) return events_[seen];
    if (closed_) return std::nullopt;
    // A wakeup that is not a timeout rescans from where the last scan stopped. A timeout gets one
    // final scan.
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
      for (; seen < events_.size(); ++seen)
        if (match(events_[seen])) return events_[seen];
      return std::nullopt;
    }
  }
}

std::optional<std::string> Program::wait_load_finished(std::chrono::milliseconds timeout) {
  auto e = wait_event(
      [](const json& e) {
        return e.value("event", "") == "load" && e.value("kind", "") == "finished";
      },
      timeout);
  if (!e) return std::nullopt;
  return (*e)["url"].get<std::string>();
}

bool Program::wait_loaded(const std::string& url, std::size_t from,
                          std::chrono::milliseconds timeout) {
  return wait_event(
             [&](const json& e) {
               return e.value("event", "") == "load" && e.value("kind", "") == "finished" &&
                      e.value("url", "") == url;
             },
             timeout, from)
      .has_value();
}

bool Program::wait_title(const std::string& title, std::size_t from,
                         std::chrono::milliseconds timeout) {
  return wait_event(
             [&](const json& e) {
               return e.value("event", "") == "title" && e.value("title", "") == title;
             },
             timeout, from)
      .has_value();
}

std::vector<json> Program::events() {
  std::lock_guard lock(mutex_);
  return events_;
}

// One deadline covers both waits: with 5s and a connection after 2s, 3s remain for the answer. Ids
// increase per request.
json Program::request(json command, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (fd_ < 0 && !closed_)
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) break;
  if (fd_ < 0) return json{{"error", "no hook connection"}};
  int id = next_id_++;
  command["id"] = id;
  std::string line = command.dump() + "\n";
  int fd = fd_;
  // Unlocked during send so that the reader can keep storing messages.
  lock.unlock();
  if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != ssize_t(line.size()))
    return json{{"error", "send failed"}};
  lock.lock();
  while (!answers_.contains(id) && !closed_)
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) break;
  if (!answers_.contains(id)) return json{{"error", "no answer"}};
  json answer = answers_[id];
  // Each answer is taken only once.
  answers_.erase(id);
  return answer;
}

json Program::eval(const std::string& js) {
  json answer = request({{"cmd", "eval"}, {"js", js}});
  // An answer without "ok" (an error or no connection) throws with the whole answer.
  if (!answer.contains("ok")) throw std::runtime_error("eval failed: " + answer.dump());
  return answer["ok"];
}

void Program::close_window(const std::string& title) {
  auto window = display_.find_window(title);
  if (!window) throw std::runtime_error("no window named " + title);
  display_.send_close(*window);
}

void Program::signal(int sig) { ::kill(pid_, sig); }

std::optional<int> Program::wait_exit(std::chrono::milliseconds timeout) {
  // A status already cached by running() or an earlier call is returned without waiting.
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      // Leftover web processes of the program's group.
      ::kill(-pid_, SIGKILL);
      return status_;
    }
    // A negative result means no such child remains to wait for.
    if (r < 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
}

bool Program::running() {
  if (status_) return false;
  int status = 0;
  // Reaps an exited program and caches its status, so wait_exit later returns it at once.
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  return r == 0;
}

// Read on demand from the file in the scratch folder.
std::string Program::stderr_text() const { return read_file(stderr_path_); }

}  // namespace kavuno::e2e
