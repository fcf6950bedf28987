/*
 * Checks launch(), which runs a named launcher program with a URL and reports success or an Error
 * to a callback. The fixture puts a shell script called xdg-open at the front of PATH. Each run of
 * that script appends its argument count, arguments and standard-stream targets to "calls",
 * snapshots its open descriptors and ignored-signal mask, and exits with the code in "status".
 * Launch turns the callback into a future, so a test can either block on the outcome or check
 * whether it has arrived.
 */
#include "plugins/opener/launcher.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "support/files.hpp"

namespace fs = std::filesystem;
using kavuno::plugins::opener::Error;
using kavuno::plugins::opener::launch;
using kavuno::testing::read_file;
using kavuno::testing::TempDir;
using kavuno::testing::write_file;

namespace {

using Outcome = std::expected<void, Error>;

// A launch whose outcome can be waited for.
struct Launch {
  std::promise<Outcome> promise;
  std::future<Outcome> future = promise.get_future();

  explicit Launch(std::string_view launcher, std::string_view url) {
    // The callback captures this, so a Launch must stay in place until the outcome arrives. Each
    // test keeps it as a local, or as a temporary whose get() runs in the same full expression.
    launch(launcher, url, [this](Outcome outcome) { promise.set_value(std::move(outcome)); });
  }
  Outcome get() { return future.get(); }
  // A zero wait reports whether the callback has already run, without blocking.
  bool done() { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
};

// A stand-in xdg-open first on PATH: records its arguments, standard streams, open descriptors
// and ignored signals, waits for a line on its fifo when "wait" exists, then exits with the
// status named in its status file.
class Launcher : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(dir_.path() / "xdg-open",
               "#!/bin/sh\n"
               "here=$(dirname \"$0\")\n"
               "out=\"$here/calls\"\n"
               "echo \"argc=$#\" >> \"$out\"\n"
               "for a in \"$@\"; do printf 'arg=%s\\n' \"$a\" >> \"$out\"; done\n"
               "for fd in 0 1 2; do echo \"fd$fd=$(readlink /proc/$$/fd/$fd)\" >> \"$out\"; done\n"
               "for fd in /proc/$$/fd/*; do readlink \"$fd\"; done > \"$here/fds\"\n"
               "sed -n 's/^SigIgn:\\t//p' /proc/$$/status > \"$here/sigign\"\n"
               "[ -e \"$here/wait\" ] && read line < \"$here/fifo\"\n"
               "exit $(cat \"$here/status\")\n");
    // owner_all makes the script executable. Without it, every launch would fail as a missing
    // launcher.
    fs::permissions(dir_.path() / "xdg-open", fs::perms::owner_all);
    set_status(0);
    // getenv may return null, so the old value falls back to empty. TearDown writes it back so
    // later tests see the original PATH.
    old_path_ = ::getenv("PATH") ? ::getenv("PATH") : "";
    ::setenv("PATH", (dir_.path().string() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", old_path_.c_str(), 1); }
  void set_status(int s) { write_file(dir_.path() / "status", std::to_string(s) + "\n"); }
  std::string calls() { return read_file(dir_.path() / "calls"); }

  TempDir dir_;
  std::string old_path_;
};

TEST_F(Launcher, PassesTheUrlAsOneArgumentWithoutAShell) {
  // The URL holds spaces and shell metacharacters. The script must see it as one unchanged
  // argument, with all three standard streams on /dev/null, and no "pwned" file may appear in the
  // working directory.
  const std::string url = "https://a.example/p?q=a b&x=$(touch pwned);`id` \"'|>x";
  EXPECT_TRUE(Launch("xdg-open", url).get().has_value());
  EXPECT_EQ(calls(), "argc=1\narg=" + url + "\nfd0=/dev/null\nfd1=/dev/null\nfd2=/dev/null\n");
  EXPECT_FALSE(fs::exists("pwned"));
}

TEST_F(Launcher, InheritsNoDescriptorAndNoIgnoredSigpipe) {
  // The program ignores SIGPIPE and libraries may leave descriptors without close-on-exec.
  const fs::path leak = dir_.path() / "leaked";
  write_file(leak, "");
  // The descriptor is opened without close-on-exec. The check then requires that the script's
  // descriptor list does not name this file.
  int fd = ::open(leak.c_str(), O_RDONLY);
  ASSERT_GE(fd, 3);
  auto old_pipe = std::signal(SIGPIPE, SIG_IGN);
  auto outcome = Launch("xdg-open", "https://a.example/").get();
  std::signal(SIGPIPE, old_pipe);
  ::close(fd);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(read_file(dir_.path() / "fds").find(leak.string()), std::string::npos)
      << read_file(dir_.path() / "fds");
  // SigIgn in /proc is a hexadecimal mask in which signal n is bit n-1. A clear SIGPIPE bit means
  // the child is back to the default action, even though the parent ignored it during the launch.
  unsigned long long ignored = std::stoull(read_file(dir_.path() / "sigign"), nullptr, 16);
  EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0U);
}

TEST_F(Launcher, ReturnsWhileTheLauncherRunsAndReapsItWhenItEnds) {
  ASSERT_EQ(::mkfifo((dir_.path() / "fifo").c_str(), 0600), 0);
  write_file(dir_.path() / "wait", "");
  // The "wait" file makes the script block reading the fifo. Opening the fifo for writing blocks
  // until the script opens it for reading, so at that point the child is running and launch has
  // already returned.
  Launch running("xdg-open", "https://a.example/");
  // Opening the fifo waits until the launcher reads it: it has started and not ended.
  std::ofstream fifo(dir_.path() / "fifo");
  EXPECT_FALSE(running.done());
  fifo << "go\n";
  fifo.close();
  EXPECT_TRUE(running.get().has_value());
  // Reaped before the outcome was handed over: no child is left.
  errno = 0;
  // The outcome arrives only after the child has been reaped. This check relies on the test
  // process having no other children.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(Launcher, FailureStatusNamesLauncherAndStatus) {
  set_status(3);
  // Exit status 3 from the script must come back as an error that names the launcher and the
  // status, and the URL must still have been passed as the argument.
  auto r = Launch("xdg-open", "mailto:someone@example.com").get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "Launcher xdg-open failed with exit status: 3");
  EXPECT_NE(calls().find("arg=mailto:someone@example.com\n"), std::string::npos);
}

TEST_F(Launcher, MissingLauncherIsAnError) {
  auto r = Launch("kavuno-no-such-launcher", "https://a.example/").get();
  ASSERT_FALSE(r.has_value());
  // rfind from position 0 is a starts-with check. The text after the colon comes from the system
  // and is not pinned.
  EXPECT_EQ(r.error().message.rfind("Failed to run kavuno-no-such-launcher: ", 0), 0u)
      << r.error().message;
}

TEST_F(Launcher, RefusesTextThatWouldBeTakenAsAnOptionAtOnce) {
  // Empty text, or text starting with "-", is refused before anything runs. The callback has
  // already fired by the time the constructor returns, and the script never writes "calls".
  for (std::string_view bad : {"", "--help", "-x"}) {
    Launch refused("xdg-open", bad);
    ASSERT_TRUE(refused.done()) << bad;
    EXPECT_FALSE(refused.get().has_value()) << bad;
  }
  EXPECT_FALSE(fs::exists(dir_.path() / "calls"));
}

}  // namespace
