// The menu the program builds, its event handler and reload, on a window of the test's own:
// reload's failure cannot be made to happen in a real web view.
#include <gtest/gtest.h>

#include <thread>

#include "lib/menu.hpp"
#include "shell/app_inner.hpp"
#include "support/log_capture.hpp"

namespace kavuno_desktop_lib {
namespace {

namespace shell = kavuno::shell;
using shell::PredefinedKind;

// A window that records what reload asks of it.
class RecordingWindow final : public shell::WindowImpl {
 public:
  // Defaults to the label "main", which is the window that reload looks for.
  explicit RecordingWindow(std::string label = "main") : WindowImpl(std::move(label)) {}

  // This is what url() returns. It starts as a parsed empty URL, and a test can set an error here
  // to make url() fail.
  std::expected<kavuno::base::Url, shell::ShellError> current = kavuno::base::Url{};
  // When this is set, navigate and reload still record their call and then return this error.
  std::optional<shell::ShellError> failure;
  // Holds "reload" or "navigate <href>" entries, in call order.
  std::vector<std::string> calls;

  std::expected<kavuno::base::Url, shell::ShellError> url() override { return current; }
  std::expected<void, shell::ShellError> navigate(const kavuno::base::Url& url) override {
    calls.push_back("navigate " + url.href());
    return result();
  }
  std::expected<void, shell::ShellError> reload() override {
    calls.push_back("reload");
    return result();
  }

  using Done = std::expected<void, shell::ShellError>;
  Done result() const { return failure ? Done(std::unexpected(*failure)) : Done(); }
  // The remaining overrides succeed and do nothing, so only url, navigate and reload affect what
  // the tests see.
  Done show() override { return {}; }
  Done hide() override { return {}; }
  Done minimize() override { return {}; }
  Done unminimize() override { return {}; }
  Done maximize() override { return {}; }
  Done unmaximize() override { return {}; }
  Done set_focus() override { return {}; }
  Done set_fullscreen(bool) override { return {}; }
  Done close() override { return {}; }
  Done start_dragging() override { return {}; }
  Done set_inner_size(shell::PhysicalSize) override { return {}; }
  Done set_outer_position(shell::PhysicalPosition) override { return {}; }
  bool is_visible() override { return true; }
  bool is_minimized() override { return false; }
  bool is_maximized() override { return false; }
  bool is_fullscreen() override { return false; }
  bool is_decorated() override { return true; }
  bool is_resizable() override { return true; }
  shell::PhysicalSize inner_size() override { return {}; }
  shell::PhysicalPosition outer_position() override { return {}; }
  double scale_factor() override { return 1; }
  std::vector<shell::Monitor> available_monitors() override { return {}; }
  std::string title() override { return {}; }
  void evaluate_script(std::string,
                       std::function<void(std::expected<std::string, std::string>)>) override {}
};

struct App {
  // The handle is built over the shared inner state, so windows pushed into inner->windows are
  // visible to menu and reload code that holds the handle.
  std::shared_ptr<shell::AppInner> inner = std::make_shared<shell::AppInner>();
  shell::AppHandle handle{inner};

  std::shared_ptr<RecordingWindow> add_window(std::string label = "main") {
    auto window = std::make_shared<RecordingWindow>(std::move(label));
    inner->windows.push_back(window);
    return window;
  }
};

kavuno::base::Url url(std::string_view text) {
  auto parsed = kavuno::base::parse_url(text);
  // A failed parse fails the test but returns an empty URL, so the test can carry on to its other
  // checks.
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(kavuno::base::Url{});
}

// One line per entry: kind, text, and for the custom item its id and accelerator.
std::string describe(const shell::MenuEntry& entry) {
  // A custom item gives "custom <id> <text> <accelerator or ->", followed by " disabled" when it
  // is off. Example: "custom reload 새로 고침 CmdOrCtrl+R".
  if (const auto* item = std::get_if<shell::MenuItem>(&entry))
    return "custom " + item->id + " " + item->text + " " + item->accelerator.value_or("-") +
           (item->enabled ? "" : " disabled");
  const auto& pre = std::get<shell::PredefinedMenuItem>(entry);
  // This array is indexed by the value of PredefinedKind, so it must list the kinds in the enum's
  // order. A reordered enum would shift every line.
  constexpr const char* names[] = {
      "separator",  "about",      "services", "hide",     "hide-others", "show-all",
      "quit",       "undo",       "redo",     "cut",      "copy",        "paste",
      "select-all", "fullscreen", "minimize", "maximize", "close-window"};
  std::string line = names[std::size_t(pre.kind)];
  // Text is appended only when it is set, which is why separators print as the single word
  // "separator".
  return pre.text.empty() ? line : line + " " + pre.text;
}

TEST(MenuBuilder, FourSubmenusAsTabled) {
  App app;
  auto built = menu(app.handle);
  ASSERT_TRUE(built);
  const std::vector<std::pair<std::string, std::vector<std::string>>> expected = {
      {"로미네",
       {"about 로미네에 관하여", "separator", "services 서비스", "separator", "hide 로미네 가리기",
        "hide-others 기타 가리기", "show-all 모두 보기", "separator", "quit 로미네 종료"}},
      {"편집",
       {"undo 실행 취소", "redo 실행 복귀", "separator", "cut 오려두기", "copy 복사하기",
        "paste 붙여넣기", "select-all 전체 선택"}},
      {"보기", {"custom reload 새로 고침 CmdOrCtrl+R", "separator", "fullscreen 전체 화면 시작"}},
      {"윈도우",
       {"minimize 최소화", "maximize 확대/축소", "separator", "close-window 윈도우 닫기"}},
  };
  // The built menu has four enabled submenus. Each submenu's items, rendered by describe, must
  // match its row here exactly, order included.
  ASSERT_EQ(built->submenus.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& sub = built->submenus[i];
    EXPECT_EQ(sub.label, expected[i].first);
    EXPECT_TRUE(sub.enabled);
    std::vector<std::string> lines;
    for (const auto& entry : sub.items) lines.push_back(describe(entry));
    EXPECT_EQ(lines, expected[i].second) << sub.label;
  }

  // The About item names the program and leaves everything else to the application.
  const auto& about = std::get<shell::PredefinedMenuItem>(built->submenus[0].items[0]);
  ASSERT_TRUE(about.about);
  EXPECT_EQ(about.about->name, "로미네");
  shell::AboutMetadata only_name;
  only_name.name = "로미네";
  EXPECT_EQ(*about.about, only_name);
}

TEST(MenuBuilder, ReturnsTheConstructorsError) {
  App app;
  // built starts as a success, so ASSERT_FALSE proves the thread replaced it. menu() refuses to
  // build off the main thread, and the join comes before any check.
  std::expected<shell::Menu, shell::ShellError> built = shell::Menu{};
  std::thread([&] { built = menu(app.handle); }).join();
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().diagnostic(), "Menu(\"menus are built on the main thread\")");
}

TEST(MenuEvent, OnlyReloadReloads) {
  App app;
  auto window = app.add_window();
  window->current = url("kavuno://localhost/index.html");
  // Near misses do nothing: a different case, extra whitespace, a prefix, a trailing newline, an
  // empty ID, or another item's ID.
  for (const char* id : {"Reload", "reload ", " reload", "reloa", "reload\n", "", "about"}) {
    on_menu_event(app.handle, {id});
    EXPECT_TRUE(window->calls.empty()) << id;
  }
  // The length argument keeps the NUL, so this is a 7-character ID that must not match "reload".
  on_menu_event(app.handle, {std::string("reload\0", 7)});
  EXPECT_TRUE(window->calls.empty());
  on_menu_event(app.handle, {"reload"});
  EXPECT_EQ(window->calls, std::vector<std::string>{"reload"});
}

TEST(Reload, AppPageInPlaceAnyOtherPageThroughIt) {
  const std::pair<std::string, std::string> cases[] = {
      {"kavuno://localhost/index.html", "reload"},
      {"kavuno://localhost/index.html#http://127.0.0.1:18702/dashboard", "reload"},
      {"kavuno://localhost/other?q#f", "reload"},
      {"https://app.kavuno.example/dashboard?x=1#frag",
       "navigate kavuno://localhost/index.html#https://app.kavuno.example/dashboard?x=1#frag"},
      // The fragment percent-encode set: space, quotes, angle brackets, backquote, non-ASCII.
      {"https://app.kavuno.example/dashboard#a b\"<>`~가",
       "navigate kavuno://localhost/index.html#https://app.kavuno.example/dashboard#"
       "a%20b%22%3C%3E%60~%EA%B0%80"},
      // Another host or a port is not the app page.
      {"kavuno://other/index.html",
       "navigate kavuno://localhost/index.html#kavuno://other/index.html"},
  };
  for (const auto& [current, call] : cases) {
    // A fresh App and window for each case keeps the recorded calls from piling up across cases.
    App app;
    auto window = app.add_window();
    window->current = url(current);
    reload(app.handle);
    EXPECT_EQ(window->calls, std::vector<std::string>{call}) << current;
  }
}

TEST(Reload, FailureIsOneWarnRecordAndNothingElse) {
  kavuno::testing::LogCapture log;
  App app;
  auto window = app.add_window();
  window->current = url("https://app.kavuno.example/login");
  // The failure is returned after reload records its call. The test then checks that exactly one
  // Warn record appears, with fixed target, module, file and line fields and a message made of the
  // prefix plus the error's display text.
  window->failure = shell::make_error(shell::ShellError::Kind::Webview, {"the view is gone"});
  reload(app.handle);
  auto records = log.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, kavuno::base::log::Level::Warn);
  EXPECT_EQ(records[0].target, "kavuno_desktop_lib");
  EXPECT_EQ(records[0].module_path, "kavuno_desktop_lib");
  EXPECT_EQ(records[0].file, "src/lib");
  EXPECT_EQ(records[0].line, 181u);
  EXPECT_EQ(records[0].message, "새로 고침 실패: " + window->failure->display());
}

TEST(Reload, NothingWithoutAMainWindowOrItsUrl) {
  kavuno::testing::LogCapture log;
  App app;
  auto other = app.add_window("other");
  other->current = url("https://app.kavuno.example/login");
  // reload only acts on the window labelled "main", so a window labelled "other" is never touched.
  reload(app.handle);
  EXPECT_TRUE(other->calls.empty());

  auto main = app.add_window();
  main->current = std::unexpected(shell::make_error(shell::ShellError::Kind::Webview, {"no URL"}));
  // When the main window's url() fails, reload neither calls the window nor writes a log record.
  reload(app.handle);
  EXPECT_TRUE(main->calls.empty());
  EXPECT_TRUE(log.records().empty());
}

}  // namespace
}  // namespace kavuno_desktop_lib
