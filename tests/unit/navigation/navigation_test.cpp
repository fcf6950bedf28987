/*
 * Checks the navigation policy: decide_navigation lets a page load or hands the URL to an opener,
 * decide_new_window always denies new windows, page_load_handler logs page loads, and the helpers
 * site, app_page, is_app_page, is_app_path and same_origin are checked alone. Recorder supplies a
 * real Opener whose shell launcher appends each URL it gets to a file. The Records fixture routes
 * log records into seen_ and checks that each carries the library's fixed target, module and file.
 * Tests clear seen_ whenever they need only the records of the next call.
 */
#include "lib/navigation.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "plugins/opener/opener.hpp"
#include "support/files.hpp"

namespace fs = std::filesystem;
namespace klog = kavuno::base::log;
using namespace kavuno_desktop_lib;
using kavuno::plugins::opener::Opener;
using kavuno::shell::NewWindowResponse;
using kavuno::testing::write_file;

namespace {

Url url(std::string_view text) {
  auto parsed = kavuno::base::parse_url(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(Url{});
}

// A real opener whose launcher records each URL it gets, one per line, and exits with `status`.
// Each open is waited for, so the lines keep the order of the opens.
class Recorder {
 public:
  explicit Recorder(int status = 0) {
    // The launcher writes its first argument as one line and exits with the given status, so a
    // non-zero status drives the opener's failure path.
    write_file(dir_.path() / "launcher", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" +
                                             (dir_.path() / "opened").string() + "\"\nexit " +
                                             std::to_string(status) + "\n");
    fs::permissions(dir_.path() / "launcher", fs::perms::owner_all);
    opener_ = Opener(launcher());
  }

  OpenWith open() const {
    // The returned function captures this, so the Recorder must outlive every use of it.
    return [this](std::string_view u, const OpenFailed& failed) {
      std::promise<void> ended;
      // The inner callback refers to ended and failed by reference. That is valid because the
      // outer function waits on ended before returning, which also keeps one open from overlapping
      // the next.
      opener_.open_url(u, [&](auto opened) {
        if (!opened) failed(opened.error().message);
        ended.set_value();
      });
      ended.get_future().wait();
    };
  }
  std::vector<std::string> opened() const {
    std::ifstream in(dir_.path() / "opened");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::string launcher() const { return (dir_.path() / "launcher").string(); }

 private:
  kavuno::testing::TempDir dir_;
  Opener opener_;
};

struct Seen {
  klog::Level level;
  std::uint32_t line;
  std::string message;
  friend bool operator==(const Seen&, const Seen&) = default;
};

void PrintTo(const Seen& s, std::ostream* os) {
  *os << "{" << static_cast<int>(s.level) << ", " << s.line << ", \"" << s.message << "\"}";
}

class Records : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sink keeps only level, line and message. Target, module and file are checked here for
    // every record, and TearDown removes the sink so other tests do not write into a destroyed
    // fixture.
    klog::set_sink([this](const klog::Record& r) {
      EXPECT_EQ(r.target, "kavuno_desktop_lib");
      EXPECT_EQ(r.module_path, "kavuno_desktop_lib");
      EXPECT_EQ(r.file, "src/lib");
      seen_.push_back({r.level, r.line, r.message});
    });
  }
  void TearDown() override { klog::set_sink(nullptr); }

  std::vector<Seen> seen_;
};

const char* const WEB = "https://app.kavuno.example";

// outside says what happens besides the yes or no: nothing, the URL is handed to the opener, or it
// is refused with a Warn record and not opened.
struct NavCase {
  const char* url;
  bool allowed;
  enum { None, Opened, NotOpened } outside;
};

class Navigation : public Records {};

TEST_F(Navigation, DecisionTable) {
  const NavCase cases[] = {
      // The web application's own paths, whatever the query and fragment.
      {"https://app.kavuno.example/dashboard", true, NavCase::None},
      {"https://app.kavuno.example/dashboard/", true, NavCase::None},
      {"https://app.kavuno.example/dashboard/anything?x=1#y", true, NavCase::None},
      {"https://app.kavuno.example/dashboard#section", true, NavCase::None},
      {"https://app.kavuno.example/login", true, NavCase::None},
      {"https://app.kavuno.example/auth/callback?code=1", true, NavCase::None},
      {"https://app.kavuno.example/api/x", true, NavCase::None},
      {"https://app.kavuno.example:443/dashboard", true, NavCase::None},
      {"https://APP.Kavuno.example/login", true, NavCase::None},
      // Other paths of the web origin.
      {"https://app.kavuno.example/", false, NavCase::Opened},
      {"https://app.kavuno.example/dashboardx", false, NavCase::Opened},
      {"https://app.kavuno.example/apis", false, NavCase::Opened},
      {"https://app.kavuno.example/settings", false, NavCase::Opened},
      {"https://app.kavuno.example/Dashboard", false, NavCase::Opened},
      {"https://app.kavuno.example/dashboard/%2e%2e/settings", false, NavCase::Opened},
      {"https://app.kavuno.example/dashboard%2Fx", false, NavCase::Opened},
      // Other origins.
      {"http://app.kavuno.example/dashboard", false, NavCase::Opened},
      {"https://app.kavuno.example:8443/dashboard", false, NavCase::Opened},
      {"https://other.kavuno.example/dashboard", false, NavCase::Opened},
      {"https://www.youtube.com/embed/xyz", false, NavCase::Opened},
      {"mailto:someone@example.com?subject=hi", false, NavCase::Opened},
      // The app page: any asset-scheme URL on localhost without a port.
      {"kavuno://localhost/index.html", true, NavCase::None},
      {"kavuno://localhost/", true, NavCase::None},
      {"kavuno://localhost/other/path?q=1#f", true, NavCase::None},
      {"kavuno://localhost/index.html#https://app.kavuno.example/settings?x=1", true,
       NavCase::None},
      {"kavuno://elsewhere/index.html", false, NavCase::NotOpened},
      {"kavuno://localhost:8080/index.html", false, NavCase::NotOpened},
      // Schemes that are never handed on.
      {"tel:+821012345678", false, NavCase::NotOpened},
      {"data:text/html,<p>hi</p>", false, NavCase::NotOpened},
      {"about:blank", false, NavCase::NotOpened},
      {"file:///etc/passwd", false, NavCase::NotOpened},
      {"javascript:alert(1)", false, NavCase::NotOpened},
  };
  Recorder recorder;
  std::vector<std::string> want_opened;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // The sink appends across calls, so the records are cleared before each case.
    seen_.clear();
    const Url target = url(c.url);
    EXPECT_EQ(decide_navigation(recorder.open(), url(WEB), target), c.allowed);
    // The opener receives the parsed URL's href, so the expected list uses href rather than the
    // literal text.
    if (c.outside == NavCase::Opened) want_opened.push_back(target.href());
    if (c.outside == NavCase::NotOpened) {
      EXPECT_EQ(seen_,
                (std::vector<Seen>{{klog::Level::Warn, 214, "열지 않은 주소: " + target.href()}}));
    } else {
      EXPECT_TRUE(seen_.empty());
    }
  }
  EXPECT_EQ(recorder.opened(), want_opened);
}

TEST_F(Navigation, NewWindowIsAlwaysDeniedAndHandedOn) {
  Recorder recorder;
  // A same-origin app path is still denied as a new window. It is logged at Info with the
  // same-origin flag and then handed to the opener.
  auto r =
      decide_new_window(recorder.open(), url(WEB), url("https://app.kavuno.example/dashboard"));
  EXPECT_EQ(r.kind, NewWindowResponse::Kind::Deny);
  EXPECT_EQ(
      seen_,
      (std::vector<Seen>{
          {klog::Level::Info, 252,
           "새 창 요청 → 기본 브라우저: https://app.kavuno.example/dashboard (같은 출처: true)"}}));

  seen_.clear();
  r = decide_new_window(recorder.open(), url(WEB), url("about:blank"));
  EXPECT_EQ(r.kind, NewWindowResponse::Kind::Deny);
  // about:blank gets the Info record, then the same Warn record as a refused navigation, and is
  // not opened. The recorder ends with only the dashboard URL.
  EXPECT_EQ(seen_,
            (std::vector<Seen>{{klog::Level::Info, 252,
                                "새 창 요청 → 기본 브라우저: about:blank (같은 출처: false)"},
                               {klog::Level::Warn, 214, "열지 않은 주소: about:blank"}}));
  EXPECT_EQ(recorder.opened(), std::vector<std::string>{"https://app.kavuno.example/dashboard"});
}

TEST_F(Navigation, OpenerFailureIsRecordedAndTheNavigationStaysRefused) {
  Recorder failing(4);
  // The launcher exits with 4. The navigation stays refused, and the Warn record quotes the href,
  // where the space becomes %20, followed by the opener's error text, which names the launcher
  // path and the status.
  EXPECT_FALSE(decide_navigation(failing.open(), url(WEB), url("https://example.com/a b")));
  EXPECT_EQ(seen_,
            (std::vector<Seen>{{klog::Level::Warn, 218,
                                "기본 브라우저로 열지 못함: https://example.com/a%20b (Launcher " +
                                    failing.launcher() + " failed with exit status: 4)"}}));
}

TEST_F(Navigation, PageLoadRecordsKindAndUrl) {
  auto handler = page_load_handler();
  // The window is built over nullptr, so this test expects the handler to log the event kind and
  // URL without using the window.
  kavuno::shell::Window window(nullptr);
  handler(window,
          {kavuno::shell::PageLoadEvent::Kind::Started, url("kavuno://localhost/index.html")});
  handler(window, {kavuno::shell::PageLoadEvent::Kind::Finished,
                   url("https://app.kavuno.example/dashboard")});
  EXPECT_EQ(
      seen_,
      (std::vector<Seen>{
          {klog::Level::Info, 260, "페이지 Started: kavuno://localhost/index.html"},
          {klog::Level::Info, 260, "페이지 Finished: https://app.kavuno.example/dashboard"}}));
}

TEST(Site, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://app.kavuno.example:443/x?y#z", "https://app.kavuno.example"},
      {"http://127.0.0.1:8080/dashboard", "http://127.0.0.1:8080"},
      {"http://[::1]:81/", "http://[::1]:81"},
      {"kavuno://localhost/index.html", "kavuno://localhost"},
      {"kavuno://localhost:443/", "kavuno://localhost:443"},
      {"mailto:someone@example.com", "mailto://"},
      {"file:///tmp/x", "file://"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(site(url(in)), want) << in;
}

TEST(AppPage, BuildsAssetUrlsAndRecognisesThem) {
  EXPECT_EQ(app_page("").href(), "kavuno://localhost/");
  EXPECT_EQ(app_page("index.html").href(), "kavuno://localhost/index.html");
  EXPECT_EQ(site(app_page("")), "kavuno://localhost");
  EXPECT_TRUE(is_app_page(app_page("index.html")));
  EXPECT_FALSE(is_app_page(url("https://localhost/")));
}

TEST(AppPath, Table) {
  // A path matches only when it starts with a single "/", then one of dashboard, login, auth or
  // api, then either the end or "/". "/dashboardx", "/Login" and "//dashboard" all fail.
  const std::pair<const char*, bool> cases[] = {
      {"/dashboard", true}, {"/dashboard/", true}, {"/login/x/y", true}, {"/auth", true},
      {"/api/v1", true},    {"", false},           {"/", false},         {"/dashboardx", false},
      {"/apis", false},     {"/Login", false},     {"dashboard", false}, {"//dashboard", false},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(is_app_path(path), want) << path;
}

TEST(SameOrigin, Table) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  // These follow the URL Standard's origin rules. A default port compares equal to no port.
  // Non-special schemes such as kavuno, and data URLs, have opaque origins that never compare
  // equal, not even to themselves. A blob URL takes the origin of the URL inside it.
  const Case cases[] = {
      {"https://app.kavuno.example/x", "https://app.kavuno.example:443/y", true},
      {"https://app.kavuno.example/", "http://app.kavuno.example/", false},
      {"https://app.kavuno.example/", "https://app.kavuno.example:444/", false},
      {"https://app.kavuno.example/", "https://www.app.kavuno.example/", false},
      {"kavuno://localhost/index.html", "kavuno://localhost/index.html", false},
      {"kavuno://localhost/", "kavuno://localhost/index.html", false},
      {"data:text/plain,x", "data:text/plain,x", false},
      {"blob:https://app.kavuno.example/1234", "https://app.kavuno.example/dashboard", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(same_origin(url(c.a), url(c.b)), c.same) << c.a << " " << c.b;
  // Comparing one parsed app-page URL with itself confirms that its origin is opaque rather than
  // equal.
  const Url page = url("kavuno://localhost/index.html");
  EXPECT_FALSE(same_origin(page, page));
}

}  // namespace
