#include "plugins/opener/launcher.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace fs = std::filesystem;
using kavuno::plugins::opener::launch;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A stand-in xdg-open first on PATH: records its arguments and standard streams, then exits
// with the status named in its status file.
class Launcher : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("kavuno-opener-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::ofstream(dir_ / "xdg-open")
        << "#!/bin/sh\n"
           "out=\"$(dirname \"$0\")/calls\"\n"
           "echo \"argc=$#\" >> \"$out\"\n"
           "for a in \"$@\"; do printf 'arg=%s\\n' \"$a\" >> \"$out\"; done\n"
           "for fd in 0 1 2; do echo \"fd$fd=$(readlink /proc/$$/fd/$fd)\" >> \"$out\"; done\n"
           "exit $(cat \"$(dirname \"$0\")/status\")\n";
    fs::permissions(dir_ / "xdg-open", fs::perms::owner_all);
    set_status(0);
    old_path_ = ::getenv("PATH") ? ::getenv("PATH") : "";
    ::setenv("PATH", (dir_.string() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    fs::remove_all(dir_);
  }
  void set_status(int s) { std::ofstream(dir_ / "status") << s << "\n"; }
  std::string calls() { return slurp(dir_ / "calls"); }

  fs::path dir_;
  std::string old_path_;
};

TEST_F(Launcher, PassesTheUrlAsOneArgumentWithoutAShell) {
  const std::string url = "https://a.example/p?q=a b&x=$(touch pwned);`id` \"'|>x";
  ASSERT_TRUE(launch("xdg-open", url).has_value());
  EXPECT_EQ(calls(), "argc=1\narg=" + url + "\nfd0=/dev/null\nfd1=/dev/null\nfd2=/dev/null\n");
  EXPECT_FALSE(fs::exists("pwned"));
}

TEST_F(Launcher, FailureStatusNamesLauncherAndStatus) {
  set_status(3);
  auto r = launch("xdg-open", "mailto:someone@example.com");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "Launcher xdg-open failed with exit status: 3");
  EXPECT_NE(calls().find("arg=mailto:someone@example.com\n"), std::string::npos);
}

TEST_F(Launcher, MissingLauncherIsAnError) {
  auto r = launch("kavuno-no-such-launcher", "https://a.example/");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message.rfind("Failed to run kavuno-no-such-launcher: ", 0), 0u)
      << r.error().message;
}

TEST_F(Launcher, RefusesTextThatWouldBeTakenAsAnOption) {
  for (std::string_view bad : {"", "--help", "-x"}) {
    EXPECT_FALSE(launch("xdg-open", bad).has_value()) << bad;
  }
  EXPECT_FALSE(fs::exists(dir_ / "calls"));
}

}  // namespace
