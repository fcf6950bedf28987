// Every fatal start-up path ends with status 101 and its message on standard error.
#include <gtest/gtest.h>

#include "harness.hpp"

namespace kavuno::e2e {
namespace {

// One fatal start-up path: the value put in KAVUNO_E2E_FAULT to provoke it, and what standard
// error must then hold.
struct Case {
  const char* fault;
  const char* message;  // the report's message line
  const char* thread;   // the thread the report names
};

TEST(StartupFailure, EachFatalPathEndsWith101AndItsMessage) {
  const Case cases[] = {
      {"thread",
       "unable to create thread with 8MiB stack: Os { code: 11, kind: WouldBlock, message: "
       "\"Resource temporarily unavailable\" }",
       "main"},
      {"build",
       "로미네 데스크톱을 띄우지 못했다: PluginInitialization(\"e2e-fault\", \"set-up refused by "
       "the test\")",
       "main"},
      {"setup",
       "Failed to setup app: error encountered during setup hook: failed to create window: "
       "refused by the test",
       "main"},
  };
  Display display;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    Program app(display, {.env = {{"KAVUNO_E2E_FAULT", c.fault}}, .hook = false});
    EXPECT_EQ(app.wait_exit(30s), 101);
    std::string err = app.stderr_text();
    // Only the report's prefix up to src/ is matched, so the source file and line it names may
    // change freely.
    EXPECT_NE(err.find(std::string("thread '") + c.thread + "' hit a fatal error at src/"),
              std::string::npos)
        << err;
    // The newline makes the message end a line, so extra text after it fails the check.
    EXPECT_NE(err.find(std::string(c.message) + "\n"), std::string::npos) << err;
  }
}

TEST(StartupFailure, ContextFailureReportsTheThreadFirstAndTheFailureLineLast) {
  Display display;
  Program app(display, {.env = {{"KAVUNO_E2E_FAULT", "context"}}, .hook = false});
  EXPECT_EQ(app.wait_exit(30s), 101);
  std::string err = app.stderr_text();
  std::string line = "creating the generated app context failed: fatal error\n";
  auto report = err.find("thread 'kavuno-context' hit a fatal error at ");
  ASSERT_NE(report, std::string::npos) << err;
  // Without this, the unsigned subtraction below would wrap around for a short output.
  ASSERT_GE(err.size(), line.size());
  EXPECT_EQ(err.substr(err.size() - line.size()), line) << err;
  // The expected line is 54 characters plus its newline.
  EXPECT_EQ(line.size(), 55u);
  // The thread's report must begin before the final line, so it comes first and the failure line
  // last.
  EXPECT_LT(report, err.size() - line.size());
}

}  // namespace
}  // namespace kavuno::e2e
