// Unpacking and installing into temporary folders: every way the old bundle can end up.
#include <fcntl.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "archive_fixture.hpp"
#include "base/log.hpp"
#include "plugins/updater/install.hpp"
#include "support/log_capture.hpp"

namespace {

namespace fs = std::filesystem;
using kavuno::plugins::updater::MainThreadRunner;
using kavuno::plugins::updater::UpdateError;
using namespace kavuno::plugins::updater::install_detail;
using namespace kavuno::testing;
namespace log = kavuno::base::log;

constexpr std::time_t kArchiveTime = 1'000'000'000;

// The new bundle as a release archive would carry it.
std::vector<TarEntry> new_bundle() {
  return {
      tar_dir("Kavuno.app/", 0700),
      tar_dir("Kavuno.app/Contents/"),
      tar_file("Kavuno.app/Contents/version", "new"),
      tar_file("Kavuno.app/Contents/MacOS/kavuno", "#!/bin/sh\n", 0755),
  };
}

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_tmpdir_ = env("TMPDIR");
    saved_home_ = env("HOME");
    tmp_ = root_.path() / "tmp";
    apps_ = root_.path() / "apps";
    home_ = root_.path() / "home";
    target_ = apps_ / "Kavuno.app";
    fs::create_directories(tmp_);
    fs::create_directories(home_);
    write_file(target_ / "Contents" / "version", "old");
    setenv("TMPDIR", tmp_.c_str(), 1);
    setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    restore("TMPDIR", saved_tmpdir_);
    restore("HOME", saved_home_);
  }

  static std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  }
  static void restore(const char* name, const std::optional<std::string>& v) {
    if (v) {
      setenv(name, v->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }

  std::expected<void, UpdateError> install(const std::vector<std::byte>& archive,
                                           const InstallOptions& options = {}) {
    return install_bundle(target_, archive, options);
  }

  void expect_old_bundle() {
    EXPECT_EQ(read_file(target_ / "Contents" / "version"), "old");
    EXPECT_EQ(list_tree(target_), (std::vector<std::string>{"Contents", "Contents/version"}));
  }
  void expect_new_bundle() {
    EXPECT_EQ(list_tree(target_),
              (std::vector<std::string>{"Contents", "Contents/MacOS", "Contents/MacOS/kavuno",
                                        "Contents/version"}));
    EXPECT_EQ(read_file(target_ / "Contents" / "version"), "new");
  }
  // No staging folder is left in either staging base.
  void expect_no_staging() {
    EXPECT_TRUE(list_tree(tmp_).empty()) << list_tree(tmp_).front();
    for (const auto& e : fs::directory_iterator(apps_))
      EXPECT_EQ(e.path().filename().native().rfind("kavuno-", 0), std::string::npos) << e.path();
  }

  TempDir root_;
  fs::path tmp_, apps_, home_, target_;
  LogCapture records_;

 private:
  std::optional<std::string> saved_tmpdir_, saved_home_;
};

// Renames through the real calls, with chosen calls failing.
struct ScriptedOps {
  explicit ScriptedOps(int exchange_error = 0, std::vector<int> rename_errors = {})
      : exchange_error(exchange_error), rename_errors(std::move(rename_errors)) {}
  int exchange_error = 0;           // 0: the real exchange
  std::vector<int> rename_errors;   // per call, in order; 0 or missing: the real rename
  std::vector<fs::path> exchanged;  // (updated, target) of each exchange call
  int rename_calls = 0;

  FsOps ops() {
    FsOps real = FsOps::real();
    FsOps o;
    o.exchange = [this, real](const fs::path& a, const fs::path& b) {
      exchanged = {a, b};
      return exchange_error ? exchange_error : real.exchange(a, b);
    };
    o.rename = [this, real](const fs::path& a, const fs::path& b) {
      std::size_t i = static_cast<std::size_t>(rename_calls++);
      if (i < rename_errors.size() && rename_errors[i] != 0) return rename_errors[i];
      return real.rename(a, b);
    };
    return o;
  }
};

TEST(Unpack, WritesEntriesBelowTheFolderWithTheirModesTimesAndLinks) {
  TempDir root;
  const fs::path out = root.path() / "out";
  fs::create_directory(out);
  ::umask(022);
  TarEntry with_xattr = tar_file("Kavuno.app/Contents/signed", "s");
  with_xattr.xattrs = {{"user.kavuno", "x"}};
  TarEntry old_file = tar_file("Kavuno.app/Contents/dated", "d");
  old_file.mtime = 123'456'789;
  TarEntry old_dir = tar_dir("Kavuno.app/Contents/Dated/", 0755);
  old_dir.mtime = 234'567'890;
  auto archive = make_tgz({
      tar_dir("Kavuno.app/", 0755),
      tar_file("Kavuno.app/Contents/MacOS/kavuno", "bin", 04755),  // set-user-id dropped
      tar_dir("Kavuno.app/Contents/Shared/", 01777),               // sticky dropped
      tar_file("Kavuno.app/Contents/private", "p", 0600),
      old_file,
      old_dir,
      tar_file("Kavuno.app/Contents/Dated/inner", "i"),
      tar_file("Kavuno.app/deep/er/file", "deep"),  // parents not in the archive
      tar_file("Kavuno.app/twice", "first"),
      tar_file("Kavuno.app/twice", "second"),
      tar_symlink("Kavuno.app/Contents/Frameworks/A/Current", "../../MacOS"),
      tar_symlink("Kavuno.app/Contents/latest", "MacOS/kavuno"),
      tar_hardlink("Kavuno.app/Contents/MacOS/alias", "Kavuno.app/Contents/MacOS/kavuno"),
      with_xattr,
  });

  ASSERT_TRUE(unpack(archive, out).has_value());

  auto mode = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  auto mtime = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
    return st.st_mtime;
  };
  EXPECT_EQ(read_file(out / "Contents/MacOS/kavuno"), "bin");
  EXPECT_EQ(mode(out / "Contents/MacOS/kavuno"), 0755u);
  EXPECT_EQ(mode(out / "Contents/Shared"), 0777u);
  EXPECT_EQ(mode(out / "Contents/private"), 0600u);
  EXPECT_EQ(mode(out / "deep"), 0755u);  // 0777 less the umask
  EXPECT_EQ(mtime(out / "Contents/dated"), 123'456'789);
  EXPECT_EQ(mtime(out / "Contents/Dated"), 234'567'890);
  EXPECT_EQ(read_file(out / "deep/er/file"), "deep");
  EXPECT_EQ(read_file(out / "twice"), "second");
  EXPECT_EQ(fs::read_symlink(out / "Contents/Frameworks/A/Current"), "../../MacOS");
  EXPECT_EQ(read_file(out / "Contents/latest"), "bin");
  EXPECT_TRUE(fs::equivalent(out / "Contents/MacOS/alias", out / "Contents/MacOS/kavuno"));
  char buf[8];
  EXPECT_LT(getxattr((out / "Contents/signed").c_str(), "user.kavuno", buf, sizeof buf), 0);
  EXPECT_FALSE(fs::exists(out / "Kavuno.app"));
}

TEST_F(InstallTest, SwapsTheNewBundleIn) {
  ScriptedOps spy;
  InstallOptions options;
  options.ops = spy.ops();
  ASSERT_TRUE(install(make_tgz(new_bundle()), options).has_value());

  expect_new_bundle();
  expect_no_staging();
  EXPECT_EQ(spy.rename_calls, 0);
  EXPECT_EQ(spy.exchanged.at(0).parent_path(), fs::canonical(tmp_));
  struct stat st {};
  ASSERT_EQ(stat(target_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_GT(st.st_mtime, kArchiveTime + 1'000'000);  // renewed by touch
}

TEST_F(InstallTest, MovesWhenTheSwapIsNotPossible) {
  ScriptedOps ops(EINVAL);
  InstallOptions options;
  options.ops = ops.ops();
  ASSERT_TRUE(install(make_tgz(new_bundle()), options).has_value());

  expect_new_bundle();
  expect_no_staging();
  EXPECT_EQ(ops.rename_calls, 2);
  EXPECT_EQ(records_.messages(log::Level::Debug),
            (std::vector<std::string>{
                "cannot swap the app bundles (Invalid argument), moving them instead"}));
}

TEST_F(InstallTest, FailedMoveKeepsOrRestoresTheOldBundle) {
  struct Case {
    const char* name;
    std::vector<int> rename_errors;
    const char* text;
  };
  const Case cases[] = {
      {"old bundle cannot move", {EBUSY}, "Device or resource busy"},
      {"new bundle cannot move, old put back", {0, EIO}, "Input/output error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedOps ops(EINVAL, c.rename_errors);
    InstallOptions options;
    options.ops = ops.ops();
    auto r = install(make_tgz(new_bundle()), options);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, UpdateError::Kind::Io);
    EXPECT_EQ(r.error().text(), c.text);
    expect_old_bundle();
    expect_no_staging();
  }
}

TEST_F(InstallTest, OldBundleThatCannotBePutBackBecomesThePreviousVersionCopy) {
  const std::string name = "Kavuno (previous version).app";
  struct Case {
    const char* name;
    bool parent_taken;
    bool home_taken;
  };
  const Case cases[] = {
      {"next to the target", false, false},
      {"in the home folder", true, false},
      {"inside the kept staging folder", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(apps_ / name);
    fs::remove_all(home_ / name);
    if (c.parent_taken) write_file(apps_ / name, "taken");
    if (c.home_taken) write_file(home_ / name, "taken");
    write_file(target_ / "Contents" / "version", "old");

    ScriptedOps ops(EINVAL, {0, EIO, EIO});
    InstallOptions options;
    options.ops = ops.ops();
    auto r = install(make_tgz(new_bundle()), options);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, UpdateError::Kind::PreviousAppLeft);
    fs::path left = r.error().detail;
    EXPECT_EQ(r.error().text(),
              "failed to install the update and to restore the previous app, which was left at " +
                  left.native());
    EXPECT_FALSE(fs::exists(target_));
    EXPECT_EQ(read_file(left / "Contents" / "version"), "old");
    if (!c.parent_taken) {
      EXPECT_EQ(left, apps_ / name);
    } else if (!c.home_taken) {
      EXPECT_EQ(left, home_ / name);
    } else {
      EXPECT_EQ(left.filename(), "current_app");
      EXPECT_EQ(left.parent_path().parent_path(), fs::canonical(tmp_));
      EXPECT_EQ(list_tree(tmp_).size(), 4u);  // the kept folder and the old bundle in it
      fs::remove_all(left.parent_path());
    }
    expect_no_staging();
    EXPECT_EQ(records_.messages(log::Level::Error).back(),
              "failed to install the update: Input/output error");
    fs::remove_all(left);
  }
}

// A stand-in for the GTK main loop: runs posted steps in order on its own thread.
class MainLoop {
 public:
  MainLoop() : thread_([this] { loop(); }) {}
  ~MainLoop() {
    post(nullptr);
    thread_.join();
  }
  void post(std::function<void()> step) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(step));
    cv_.notify_one();
  }
  std::thread::id id() const { return thread_.get_id(); }

 private:
  void loop() {
    for (;;) {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return !queue_.empty(); });
      auto step = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      if (!step) return;
      step();
    }
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::thread thread_;
};

TEST_F(InstallTest, PrivilegedStepRunsOnTheMainThread) {
  MainLoop main;
  std::optional<std::thread::id> ran_on;
  InstallOptions options;
  ScriptedOps ops(EACCES);
  options.ops = ops.ops();
  options.privileged_launcher = {"/usr/bin/env"};  // already root here: run the command as is
  options.run_on_main_thread = [&](std::function<void()> step) -> std::expected<void, std::string> {
    main.post([&, step] {
      ran_on = std::this_thread::get_id();
      step();
    });
    return {};
  };
  ASSERT_TRUE(install(make_tgz(new_bundle()), options).has_value());

  EXPECT_EQ(ran_on, main.id());
  EXPECT_EQ(ops.rename_calls, 0);  // a denied swap goes straight to the privileged step
  expect_new_bundle();
  expect_no_staging();
  EXPECT_EQ(records_.messages(log::Level::Debug),
            (std::vector<std::string>{"app installation needs admin privileges"}));
}

TEST_F(InstallTest, FailedPrivilegedStepLeavesTheOldBundle) {
  struct Case {
    const char* name;
    std::vector<std::string> launcher;
    MainThreadRunner runner;
    const char* reason;
  };
  const Case cases[] = {
      {"command fails", {"/usr/bin/env", "false"}, {}, "ended with exit status 1"},
      {"launcher missing", {"/nonexistent/pkexec"}, {}, "No such file or directory"},
      {"posting fails",
       {"/usr/bin/env"},
       [](std::function<void()>) -> std::expected<void, std::string> {
         return std::unexpected("the event loop is gone");
       },
       "the event loop is gone"},
      {"step dropped",
       {"/usr/bin/env"},
       [](std::function<void()>) -> std::expected<void, std::string> { return {}; },
       "dropped the privileged step"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedOps ops(EPERM);
    InstallOptions options;
    options.ops = ops.ops();
    options.privileged_launcher = c.launcher;
    options.run_on_main_thread = c.runner;
    auto r = install(make_tgz(new_bundle()), options);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, UpdateError::Kind::Io);
    EXPECT_EQ(r.error().text(), "Failed to move the new app into place");
    auto errors = records_.messages(log::Level::Error);
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back().rfind("failed to move the new app into place: ", 0), 0u);
    EXPECT_NE(errors.back().find(c.reason), std::string::npos) << errors.back();
    expect_old_bundle();
    expect_no_staging();
  }
}

TEST_F(InstallTest, ParentFolderThatTheUserMayNotWrite) {
  // Root may write anywhere, so the install runs as "nobody" in a child process, with the real
  // pkexec, which cannot authorise it here.
  const passwd* nobody = getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "no user 'nobody' on this machine";
  fs::permissions(root_.path(), fs::perms(0755));
  fs::permissions(tmp_, fs::perms(01777));
  auto archive = make_tgz(new_bundle());

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    if (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(2);
    auto r = install_bundle(target_, archive, {});
    std::string text = r ? "ok" : r.error().text();
    (void)!write(fds[1], text.data(), text.size());
    _exit(0);
  }
  close(fds[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, n);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  EXPECT_EQ(text, "Failed to move the new app into place");
  expect_old_bundle();
  expect_no_staging();
}

TEST_F(InstallTest, ImmutableParentFolder) {
  if (std::system(("chattr +i '" + apps_.native() + "' 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "this filesystem does not support the immutable attribute";
  auto r = install(make_tgz(new_bundle()));
  std::system(("chattr -i '" + apps_.native() + "'").c_str());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "Failed to move the new app into place");
  expect_old_bundle();
  expect_no_staging();
}

// Mounts a tmpfs for the life of the object; `ok` is false where mounting is not allowed.
struct TmpfsMount {
  explicit TmpfsMount(const fs::path& at) : path(at) {
    fs::create_directories(at);
    ok = mount("kavuno-test", at.c_str(), "tmpfs", 0, "size=16m") == 0;
  }
  ~TmpfsMount() {
    if (ok) umount2(path.c_str(), MNT_DETACH);
  }
  fs::path path;
  bool ok = false;
};

TEST_F(InstallTest, StagesNextToTheTargetWhenTheTemporaryFolderIsOnAnotherVolume) {
  TmpfsMount other(tmp_);
  if (!other.ok) GTEST_SKIP() << "mounting a tmpfs is not allowed here";
  ScriptedOps spy;
  InstallOptions options;
  options.ops = spy.ops();
  ASSERT_TRUE(install(make_tgz(new_bundle()), options).has_value());

  EXPECT_EQ(spy.exchanged.at(0).parent_path(), fs::canonical(apps_));
  expect_new_bundle();
  expect_no_staging();
}

TEST_F(InstallTest, FailsWhenNoStagingBaseSharesTheTargetsVolume) {
  fs::remove_all(target_);
  TmpfsMount app(target_);
  if (!app.ok) GTEST_SKIP() << "mounting a tmpfs is not allowed here";
  write_file(target_ / "Contents" / "version", "old");
  auto r = install(make_tgz(new_bundle()));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, UpdateError::Kind::StagingVolume);
  EXPECT_EQ(r.error().text(), "temp directory is not on the same mount point as the app");
  expect_old_bundle();
  expect_no_staging();
}

TEST_F(InstallTest, MissingTargetIsAnInputOutputError) {
  fs::remove_all(target_);
  auto r = install(make_tgz(new_bundle()));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, UpdateError::Kind::Io);
  EXPECT_EQ(r.error().text(), "No such file or directory");
  expect_no_staging();
}

// Hostile or broken archives: nothing lands outside staging, the old bundle stays.
TEST_F(InstallTest, RefusesArchivesThatReachOutsideTheStagingFolder) {
  const fs::path escaped = root_.path() / "escaped";
  const fs::path outside = root_.path() / "outside";
  write_file(outside, "secret");
  struct Case {
    const char* name;
    std::vector<TarEntry> entries;
    const char* why = "lies outside the update folder";
  };
  const std::vector<Case> cases = {
      {"dot-dot entry", {tar_dir("Kavuno.app/"), tar_file("Kavuno.app/../../escaped", "x")}},
      {"dot-dot first component", {tar_file("../escaped", "x")}},
      {"absolute entry", {tar_dir("Kavuno.app/"), tar_file(escaped.native(), "x")}},
      {"symlink out, then a file through it",
       {tar_dir("Kavuno.app/"), tar_symlink("Kavuno.app/up", "../.."),
        tar_file("Kavuno.app/up/escaped", "x")},
       "links to a path outside"},
      {"absolute symlink",
       {tar_dir("Kavuno.app/"), tar_symlink("Kavuno.app/up", root_.path().native()),
        tar_file("Kavuno.app/up/escaped", "x")},
       "links to a path outside"},
      {"symlink climbing after a link",
       {tar_dir("Kavuno.app/b/"), tar_symlink("Kavuno.app/b/s", ".."),
        tar_symlink("Kavuno.app/b/l", "s/../.."), tar_file("Kavuno.app/b/l/escaped", "x")},
       "links to a path outside"},
      {"the bundle itself a symlink",
       {tar_symlink("Kavuno.app", "."), tar_file("Kavuno.app/x", "x")},
       "links to a path outside"},
      {"hard link out",
       {tar_dir("Kavuno.app/"), tar_hardlink("Kavuno.app/h", "Kavuno.app/../../outside")},
       "links to a path outside"},
      {"absolute hard link",
       {tar_dir("Kavuno.app/"), tar_hardlink("Kavuno.app/h", outside.native())},
       "links to a path outside"},
      {"not a file, folder or link",
       {tar_dir("Kavuno.app/"), tar_fifo("Kavuno.app/fifo")},
       "is not a file, folder or link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = install(make_tgz(c.entries));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, UpdateError::Kind::Io);
    EXPECT_NE(r.error().text().find(c.why), std::string::npos) << r.error().text();
    EXPECT_FALSE(fs::exists(fs::symlink_status(escaped)));
    EXPECT_EQ(read_file(outside), "secret");
    EXPECT_EQ(fs::hard_link_count(outside), 1u);
    expect_old_bundle();
    expect_no_staging();
  }
}

TEST_F(InstallTest, UnreadableArchiveLeavesTheOldBundle) {
  auto good = make_tgz(new_bundle());
  std::vector<std::byte> truncated(good.begin(), good.begin() + static_cast<long>(good.size() / 2));
  std::string text = "not an archive at all";
  std::vector<std::byte> garbage(reinterpret_cast<const std::byte*>(text.data()),
                                 reinterpret_cast<const std::byte*>(text.data() + text.size()));
  for (const auto* archive : {&truncated, &garbage}) {
    auto r = install(*archive);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, UpdateError::Kind::Io);
    EXPECT_FALSE(r.error().text().empty());
    expect_old_bundle();
    expect_no_staging();
  }
}

}  // namespace
