// Page calls through the IPC bridge in the real window.
#include <gtest/gtest.h>

#include <vector>

#include "harness.hpp"

namespace kavuno::e2e {
namespace {

// A drag makes a call on every press: answering one must not make a JavaScript VM of its own.
TEST(PageCalls, AreAnsweredWithoutAJavaScriptVmEach) {
  Display display;
  Program app(display);
  ASSERT_TRUE(app.wait_loaded("kavuno://localhost/index.html")) << app.stderr_text();
  json before = app.request({{"cmd", "javascript_vms"}});
  ASSERT_TRUE(before.contains("ok")) << before.dump();

  constexpr int CALLS = 20;
  app.eval(
      "window.__answers = null; (async () => { const answers = [];"
      " for (let i = 0; i < " +
      std::to_string(CALLS) +
      "; ++i) answers.push(await __KAVUNO_IPC__.invoke('plugin:window|start_dragging'));"
      " window.__answers = answers; })(); true");
  json answers;
  ASSERT_TRUE(wait_until([&] { return !(answers = app.eval("window.__answers")).is_null(); }))
      << app.stderr_text();
  EXPECT_EQ(answers, json(std::vector<json>(CALLS, nullptr)));

  // WebKit may make its own shared context again once, when it has released it after being idle.
  json after = app.request({{"cmd", "javascript_vms"}});
  EXPECT_LE(after["ok"].get<int>() - before["ok"].get<int>(), 1) << after.dump();
}

}  // namespace
}  // namespace kavuno::e2e
