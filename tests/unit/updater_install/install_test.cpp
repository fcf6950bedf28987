// Unpacking and installing into temporary folders: every way the old bundle can end up.
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "archive_fixture.hpp"
#include "base/log.hpp"
#include "plugins/updater/install.hpp"
#include "root_install.hpp"
#include "support/log_capture.hpp"

namespace {

namespace fs = std::filesystem;
using kavuno::plugins::updater::MainThreadRunner;
using kavuno::plugins::updater::UpdateError;
using namespace kavuno::plugins::updater::install_detail;
namespace install_folder = kavuno::plugins::updater::install_folder;
using namespace kavuno::testing;
namespace log = kavuno::base::log;

constexpr std::time_t kArchiveTime = 1'000'000'000;

// The names are copied into std::string so they can be joined with "kavuno-desktop/" in archive
// entry names and appended to paths in checks.
const std::string kMarker(install_folder::kMarkerName);
const std::string kExecutable(install_folder::kExecutableName);
const std::string kHelper(install_folder::kHelperPath);

// The new install folder as a release archive carries it.
std::vector<TarEntry> new_bundle() {
  // Everything sits under one top folder; the program is 0755 because a non-executable program is
  // refused (see RefusesASignedArchiveThatDoesNotHoldTheProgram), and version "new" is what
  // expect_new_bundle reads to tell this bundle from the old one.
  return {
      tar_dir("kavuno-desktop/", 0700),
      tar_file("kavuno-desktop/" + kMarker, "marker"),
      tar_file("kavuno-desktop/" + kExecutable, "#!/bin/sh\n", 0755),
      tar_file("kavuno-desktop/version", "new"),
  };
}

// An installed folder: the program, its marker and the real privileged helper.
void write_old_bundle(const fs::path& target) {
  // version "old" is what expect_old_bundle reads; put_helper adds libexec/kavuno-install-helper,
  // which makes up the five entries expect_old_bundle lists and which the new bundle lacks.
  write_file(target / "version", "old");
  write_file(target / kMarker, "marker");
  write_file(target / kExecutable, "#!/bin/sh\n");
  fs::permissions(target / kExecutable, fs::perms(0755));
  put_helper(target);
}

// Runs `body` as the user "nobody" in a child process; what it returns, or nullopt when this
// machine has no such user.
std::optional<std::string> as_nobody(const std::function<std::string()>& body) {
  const passwd* nobody = getpwnam("nobody");
  // No such user gives nullopt rather than an error text, so callers can skip the test instead of
  // failing it.
  if (!nobody) return std::nullopt;
  int fds[2];
  // The pipe carries the child's result text back, since the child's memory is not shared with the
  // test.
  if (pipe(fds) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    close(fds[0]);
    // The group is changed before the user because once the user id is dropped the process may no
    // longer change its group; either failure exits with 2, which the parent turns into "the child
    // failed".
    if (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(2);
    std::string text = body();
    (void)!write(fds[1], text.data(), text.size());
    // _exit rather than exit, so the child does not run the parent's exit handlers or test
    // framework teardown on its copy of the process.
    _exit(0);
  }
  // The parent closes its write end so that read returns 0 once the child's copy closes on exit;
  // otherwise the loop below would wait forever.
  close(fds[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, n);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A signal or a non-zero exit yields a text that matches no expected result, so the calling test
  // fails rather than skips.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the child failed";
  return text;
}

// Each test gets a fresh TempDir holding tmp, apps and home, with the old bundle installed at
// apps/kavuno-desktop; TMPDIR and HOME point inside it, so staging folders land in tmp_, where
// expect_no_staging looks.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The previous values are saved before setenv overwrites them, so TearDown can put the process
    // environment back for later tests.
    saved_tmpdir_ = env("TMPDIR");
    saved_home_ = env("HOME");
    tmp_ = root_.path() / "tmp";
    apps_ = root_.path() / "apps";
    home_ = root_.path() / "home";
    target_ = apps_ / "kavuno-desktop";
    fs::create_directories(tmp_);
    fs::create_directories(home_);
    write_old_bundle(target_);
    setenv("TMPDIR", tmp_.c_str(), 1);
    setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    restore("TMPDIR", saved_tmpdir_);
    restore("HOME", saved_home_);
  }

  // Returns nullopt for an unset variable instead of an empty string, so restore can unset it
  // again rather than set it to empty.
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

  // A signature of `archive` with this trusted comment, made with the tests' update key.
  std::string sign(const std::vector<std::byte>& archive,
                   const std::string& trusted = "version:0.2.0") const {
    // minisign_sign works on a file, so the bytes are written out first; the same path is
    // overwritten on every call.
    const fs::path file = root_.path() / "signed.tar.gz";
    write_file(file, std::string(reinterpret_cast<const char*>(archive.data()), archive.size()));
    return minisign_sign(file, trusted);
  }

  // As the update task installs: with the release's signature, for a newer version, unless given.
  std::expected<void, UpdateError> install(const std::vector<std::byte>& archive,
                                           InstallOptions options = {}) {
    // An empty signature means "sign the archive now"; tests that need a signature for another
    // archive or another trusted comment pass it in themselves.
    if (options.signature.empty()) options.signature = sign(archive);
    return install_bundle(target_, archive, options);
  }

  // Static and taking a path, so it can also check a bundle that was left under another name; the
  // exact listing, with libexec, tells the old bundle from the new one.
  static void expect_old_bundle(const fs::path& at) {
    EXPECT_EQ(read_file(at / "version"), "old");
    EXPECT_EQ(list_tree(at),
              (std::vector<std::string>{"kavuno-install-folder", "kavuno_desktop", "libexec",
                                        "libexec/kavuno-install-helper", "version"}));
  }
  void expect_old_bundle() { expect_old_bundle(target_); }
  // Installs the new bundle as "nobody": the error text, "ok", or nullopt without such a user.
  std::optional<std::string> install_as_nobody() {
    // The archive and signature are made before forking, so the child only runs install_bundle
    // with the reduced rights.
    auto archive = make_tgz(new_bundle());
    InstallOptions options;
    options.signature = sign(archive);
    return as_nobody([&] {
      auto r = install_bundle(target_, archive, options);
      return r ? std::string("ok") : r.error().text();
    });
  }
  void expect_new_bundle() {
    // An exact listing without libexec also shows that nothing of the old folder, such as its
    // helper, was carried into the new one.
    EXPECT_EQ(list_tree(target_),
              (std::vector<std::string>{"kavuno-install-folder", "kavuno_desktop", "version"}));
    EXPECT_EQ(read_file(target_ / "version"), "new");
  }
  // Nothing but the install folder is left: no staging folder, no previous version.
  void expect_no_staging() {
    // The streamed message is only evaluated when the expectation fails, so front() is never
    // called on an empty list.
    EXPECT_TRUE(list_tree(tmp_).empty()) << list_tree(tmp_).front();
    // Only the target may remain under apps_: any "(previous version)" folder or staging folder
    // placed beside it fails here.
    for (const auto& e : fs::directory_iterator(apps_))
      EXPECT_EQ(e.path(), target_) << "left behind";
  }

  TempDir root_;
  fs::path tmp_, apps_, home_, target_;
  // Collects log messages by level; tests compare the debug and error messages an install
  // produced.
  LogCapture records_;

 private:
  std::optional<std::string> saved_tmpdir_, saved_home_;
};

// Renames through the real calls, with chosen calls failing.
struct ScriptedOps {
  // Wraps the real filesystem calls so a test can make the exchange fail with a chosen errno, or
  // fail chosen renames by their position, while the other calls really run.
  explicit ScriptedOps(int exchange_error = 0, std::vector<int> rename_errors = {})
      : exchange_error(exchange_error), rename_errors(std::move(rename_errors)) {}
  // A non-zero value is returned as the exchange's error without calling the real exchange.
  int exchange_error = 0;           // 0: the real exchange
  std::vector<int> rename_errors;   // per call, in order; 0 or missing: the real rename
  // Assigned, not appended, on each exchange call, so it holds the pair of the latest call: first
  // the staged folder, then the target.
  std::vector<fs::path> exchanged;  // (updated, target) of each exchange call
  std::vector<std::pair<fs::path, fs::path>> renamed;
  // Counts rename calls and picks the entry of rename_errors for each one.
  int rename_calls = 0;

  // The lambdas capture this, so the ScriptedOps must outlive every use of the returned FsOps;
  // each test keeps it on the stack around its install call.
  install_folder::FsOps ops() {
    install_folder::FsOps real = install_folder::FsOps::real();
    install_folder::FsOps o;
    o.exchange = [this, real](const fs::path& a, const fs::path& b) {
      exchanged = {a, b};
      return exchange_error ? exchange_error : real.exchange(a, b);
    };
    o.rename = [this, real](const fs::path& a, const fs::path& b) {
      // The index is taken before the increment, so the first call reads rename_errors[0]; with
      // {0, EIO} the first rename is real, the second fails with EIO, and the third and later are
      // real again.
      std::size_t i = static_cast<std::size_t>(rename_calls++);
      renamed.emplace_back(a, b);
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
  // The top folder "Kavuno.app" is stripped, so entries land directly under out; "twice" is
  // written twice to show the later entry wins, and the links show symlinks are kept as links and
  // the hard link shares the program's inode.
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
    // lstat looks at a link itself, and masking with 07777 keeps the set-user-id and sticky bits,
    // so their removal shows: 04755 must read 0755 and 01777 must read 0777.
    return st.st_mode & 07777;
  };
  auto mtime = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
    return st.st_mtime;
  };
  EXPECT_EQ(read_file(out / "Contents/MacOS/kavuno"), "bin");
  EXPECT_EQ(mode(out / "Contents/MacOS/kavuno"), 0755u);
  // 01777 comes out as 0777, not 0755, so an entry's own mode is applied without the umask; only
  // the implied parent "deep" gets the umask.
  EXPECT_EQ(mode(out / "Contents/Shared"), 0777u);
  EXPECT_EQ(mode(out / "Contents/private"), 0600u);
  EXPECT_EQ(mode(out / "deep"), 0755u);  // 0777 less the umask
  EXPECT_EQ(mtime(out / "Contents/dated"), 123'456'789);
  // Writing "inner" inside Dated changes Dated's time, so this holds only if folder times are set
  // after their contents are written.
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
  // The spy passes every call through to the real operations, so this is an ordinary install that
  // only records what it did.
  ASSERT_TRUE(install(make_tgz(new_bundle()), options).has_value());

  expect_new_bundle();
  expect_no_staging();
  // No rename at all: a working exchange swaps the folders in one call.
  EXPECT_EQ(spy.rename_calls, 0);
  // The staged folder's parent is TMPDIR, compared after resolving links because the install
  // records a resolved path.
  EXPECT_EQ(spy.exchanged.at(0).parent_path(), fs::canonical(tmp_));
  struct stat st {};
  ASSERT_EQ(stat(target_.c_str(), &st), 0);
  // The archive's top folder is 0700, yet the installed folder is 0755.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // The folder's modification time must be far past the kArchiveTime value, so the install sets it
  // to the current time.
  EXPECT_GT(st.st_mtime, kArchiveTime + 1'000'000);  // renewed by touch
}

TEST_F(InstallTest, MovesWhenTheSwapIsNotPossible) {
  // EINVAL from the exchange makes the install fall back to plain renames.
  ScriptedOps ops(EINVAL);
  InstallOptions options;
  options.ops = ops.ops();
  ASSERT_TRUE(install(make_tgz(new_bundle()), options).has_value());

  expect_new_bundle();
  expect_no_staging();
  // The old folder waits beside the target under a clear name, then goes to staging to be removed.
  const fs::path beside = apps_ / "kavuno-desktop (previous version)";
  // The three renames are: the target aside, the staged folder onto the target, then the aside
  // folder into the staged folder's former place, so it is removed along with staging.
  ASSERT_EQ(ops.renamed.size(), 3u);
  EXPECT_EQ(ops.renamed[0], std::make_pair(target_, beside));
  EXPECT_EQ(ops.renamed[1].second, target_);
  EXPECT_EQ(ops.renamed[2], std::make_pair(beside, ops.renamed[1].first));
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
  // Exchange always fails with EINVAL; the first case fails the first rename, so the old folder
  // never moves; the second moves it aside, fails the new folder's rename, and the third, real
  // rename puts the old one back.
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
    // The error text is the system's message for the scripted errno.
    EXPECT_EQ(r.error().text(), c.text);
    expect_old_bundle();
    expect_no_staging();
  }
}

TEST_F(InstallTest, OldBundleThatCannotBePutBackIsLeftBesideTheTarget) {
  struct Case {
    const char* name;
    bool first_taken;
    const char* left_name;
  };
  const Case cases[] = {
      {"under the previous version name", false, "kavuno-desktop (previous version)"},
      {"numbered when that name is taken", true, "kavuno-desktop (previous version 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case leaves no target, so apps_ is rebuilt each time.
    fs::remove_all(apps_);
    write_old_bundle(target_);
    // A file holding the first "previous version" name makes the install choose the numbered name
    // ending in 2.
    if (c.first_taken) write_file(apps_ / "kavuno-desktop (previous version)", "taken");

    // Old folder moved aside, the new folder's rename fails, and the rename that would put the old
    // one back fails too.
    ScriptedOps ops(EINVAL, {0, EIO, EIO});
    InstallOptions options;
    options.ops = ops.ops();
    auto r = install(make_tgz(new_bundle()), options);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, UpdateError::Kind::PreviousAppLeft);
    const fs::path left = apps_ / c.left_name;
    EXPECT_EQ(r.error().text(),
              "failed to install the update and to restore the previous app, which was left at " +
                  left.native());
    // The install folder is gone and the old bundle lies whole under the reported name; the staged
    // new folder is still removed from tmp_.
    EXPECT_FALSE(fs::exists(target_));
    expect_old_bundle(left);
    EXPECT_TRUE(list_tree(tmp_).empty());
    EXPECT_EQ(records_.messages(log::Level::Error).back(),
              "failed to install the update: Input/output error");
  }
}

// A stand-in for the GTK main loop: runs posted steps in order on its own thread.
class MainLoop {
 public:
  // thread_ is the last member, so it is constructed, and loop() starts, only after the mutex,
  // condition variable and queue exist; moving it above them would start the loop on unconstructed
  // members.
  MainLoop() : thread_([this] { loop(); }) {}
  // An empty step is the stop signal; since the queue is first in, first out, every step posted
  // before it still runs before the join returns.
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
      // The predicate guards against spurious wakeups and against a notify that came before the
      // wait.
      cv_.wait(lock, [&] { return !queue_.empty(); });
      auto step = std::move(queue_.front());
      queue_.pop_front();
      // The lock is released before running the step, so a step may post further steps without
      // deadlocking.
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

TEST_F(InstallTest, PrivilegedStepRunsTheHelperFromTheInstallFolder) {
  MainLoop main;
  std::optional<std::thread::id> ran_on;
  InstallOptions options;
  // EACCES on the exchange sends the install straight to the privileged step, without trying
  // renames.
  ScriptedOps ops(EACCES);
  options.ops = ops.ops();
  // Already root here: the launcher records what it was asked to run, then runs it as is.
  const fs::path asked = root_.path() / "asked";
  // "sh" becomes $0, so "$@" is the helper command the install adds; the script writes each
  // argument on its own line to asked, then runs the command unchanged.
  options.privileged_launcher = {
      "/bin/sh", "-c", "printf '%s\\n' \"$@\" > '" + asked.native() + "'; exec \"$@\"", "sh"};
  // Posts the step to the loop thread and reports success at once; the step is captured by value
  // because it runs after this call returns, and ran_on records the thread it ran on.
  options.run_on_main_thread = [&](std::function<void()> step) -> std::expected<void, std::string> {
    main.post([&, step] {
      ran_on = std::this_thread::get_id();
      step();
    });
    return {};
  };
  const auto archive = make_tgz(new_bundle());
  const fs::path file = root_.path() / "update.tar.gz";
  write_file(file, std::string(reinterpret_cast<const char*>(archive.data()), archive.size()));
  options.signature = minisign_sign(file, "version:0.2.0");
  auto r = install(archive, options);
  ASSERT_TRUE(r.has_value()) << r.error().text();

  EXPECT_EQ(ran_on, main.id());
  EXPECT_EQ(ops.rename_calls, 0);  // a denied swap goes straight to the privileged step
  expect_new_bundle();
  expect_no_staging();
  EXPECT_EQ(records_.messages(log::Level::Debug),
            (std::vector<std::string>{"app installation needs admin privileges"}));
  // The helper came from the old install folder and was given the signature, nothing more: it
  // read the archive from its standard input.
  EXPECT_EQ(read_file(asked), (target_ / kHelper).native() + "\n" + options.signature + "\n");
}

TEST_F(InstallTest, FailedPrivilegedStepLeavesTheOldBundle) {
  struct Case {
    const char* name;
    std::vector<std::string> launcher;
    MainThreadRunner runner;
    const char* reason;
    std::function<void(const fs::path& target)> prepare = {};
    std::string signature = {};
  };
  // The new bundle plus one extra file: a signature of this archive does not match the archive
  // being installed.
  auto other = new_bundle();
  other.push_back(tar_file("kavuno-desktop/other", "x"));
  // launcher and runner left empty where a case does not set them; the cases cover the launcher,
  // the posting of the step, the helper's location, owner and permissions, and the helper's own
  // refusal.
  const Case cases[] = {
      {"command fails", {"/usr/bin/env", "false"}, {}, "ended with exit status 1"},
      {"launcher missing", {"/nonexistent/pkexec"}, {}, "No such file or directory"},
      {"posting fails",
       {},
       [](std::function<void()>) -> std::expected<void, std::string> {
         return std::unexpected("the event loop is gone");
       },
       "the event loop is gone"},
      {"step dropped",
       {},
       [](std::function<void()>) -> std::expected<void, std::string> { return {}; },
       "dropped the privileged step"},
      {"helper missing",
       {},
       {},
       "is missing",
       [](const fs::path& target) { fs::remove(target / kHelper); }},
      {"helper writable by others",
       {},
       {},
       "is not in a place only root can change",
       [](const fs::path& target) { fs::permissions(target / kHelper, fs::perms(0777)); }},
      {"folder above writable by others",
       {},
       {},
       "is not in a place only root can change",
       [](const fs::path& target) { fs::permissions(target.parent_path(), fs::perms(0777)); }},
      // The helper renames there: the sticky bit that keeps /tmp safe does not do for it.
      {"the install folder's own folder sticky and writable by all",
       {},
       {},
       "is not in a place only root can change",
       [](const fs::path& target) { fs::permissions(target.parent_path(), fs::perms(01777)); }},
      {"helper not root's",
       {},
       {},
       "is not in a place only root can change",
       [](const fs::path& target) { (void)!chown((target / kHelper).c_str(), 65534, 65534); }},
      // What the helper says on its standard error is the error's reason.
      {"helper refuses the archive",
       {},
       {},
       "The signature verification failed",
       {},
       sign(make_tgz(other))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(apps_);
    write_old_bundle(target_);
    // Cases change permissions on apps_, so they are reset, and the tree rebuilt, before each
    // case.
    fs::permissions(apps_, fs::perms(0755));
    if (c.prepare) c.prepare(target_);
    // EPERM on the exchange makes each case go to the privileged step.
    ScriptedOps ops(EPERM);
    InstallOptions options;
    options.ops = ops.ops();
    options.privileged_launcher = c.launcher;
    options.run_on_main_thread = c.runner;
    options.signature = c.signature;
    auto r = install(make_tgz(new_bundle()), options);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, UpdateError::Kind::Io);
    // The user-facing text is the same for every cause; the cause only appears in the error log.
    EXPECT_EQ(r.error().text(), "Failed to move the new app into place");
    auto errors = records_.messages(log::Level::Error);
    ASSERT_FALSE(errors.empty());
    // rfind at position 0 is a starts-with check: the logged error must begin with this prefix.
    EXPECT_EQ(errors.back().rfind("failed to move the new app into place: ", 0), 0u);
    EXPECT_NE(errors.back().find(c.reason), std::string::npos) << errors.back();
    EXPECT_EQ(read_file(target_ / "version"), "old");
    expect_no_staging();
  }
}

TEST_F(InstallTest, HelperThatLeftTheOldFolderBesideSaysWhereItLies) {
  // Stands in for the helper's one rare way out: the old folder moved aside and not put back.
  const fs::path left = apps_ / "kavuno-desktop (previous version)";
  ScriptedOps ops(EPERM);
  InstallOptions options;
  options.ops = ops.ops();
  // The script stands in for the helper: it moves the install folder aside, prints the new path on
  // standard output, writes a message on standard error and exits with 2.
  options.privileged_launcher = {
      "/bin/sh", "-c",
      "mv '" + target_.native() + "' '" + left.native() + "' && echo '" + left.native() +
          "' && echo 'kavuno-install-helper: cannot move the new version into place' >&2; exit 2",
      "sh"};
  auto r = install(make_tgz(new_bundle()), options);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, UpdateError::Kind::PreviousAppLeft);
  EXPECT_EQ(r.error().text(),
            "failed to install the update and to restore the previous app, which was left at " +
                left.native());
  // The "kavuno-install-helper: " prefix of the standard error line does not appear in the logged
  // error.
  EXPECT_EQ(records_.messages(log::Level::Error).back(),
            "failed to move the new app into place: cannot move the new version into place");
  expect_old_bundle(left);
}

// However the privileged step failed, when the install folder is gone the error says where the
// old folder lies, and it lies there whole.
TEST_F(InstallTest, AFailedPrivilegedStepThatLeftTheOldFolderAsideSaysWhereItLies) {
  const auto archive = make_tgz(new_bundle());
  const fs::path file = root_.path() / "update.tar.gz";
  write_file(file, std::string(reinterpret_cast<const char*>(archive.data()), archive.size()));
  const std::string signature = minisign_sign(file, "version:0.2.0");
  const fs::path first = apps_ / "kavuno-desktop (previous version)";
  const fs::path second = apps_ / "kavuno-desktop (previous version 2)";
  const std::vector<std::string> no_exchange = {"KAVUNO_NO_EXCHANGE=1"};

  // Where the helper moves the install folder aside when the filesystem has no exchange.
  auto helper_moves_aside = [&] {
    const fs::path trace = root_.path() / "trace";
    const auto launcher =
        shim_launcher({"KAVUNO_NO_EXCHANGE=1", "KAVUNO_KILL_TRACE=" + trace.native()});
    ScriptedOps denied(EPERM);
    InstallOptions options;
    options.ops = denied.ops();
    options.privileged_launcher = launcher;
    options.signature = signature;
    EXPECT_TRUE(install(archive, options).has_value());
    // The leading space in the search text matches the target path as an argument in the trace
    // line.
    const long step = step_of(read_file(trace), "renameat2", " " + target_.native());
    fs::remove_all(apps_);
    write_old_bundle(target_);
    return step;
  };
  const long moved_aside = helper_moves_aside();

  struct Case {
    const char* name;
    int exchange_error;
    std::vector<int> rename_errors;
    std::vector<std::string> launcher;
    fs::path left;
    std::string reason;
  };
  const auto killed =
      shim_launcher({"KAVUNO_NO_EXCHANGE=1", "KAVUNO_KILL_AT=" + std::to_string(moved_aside + 1)});
  // In every case the install folder ends up missing and the old bundle lies whole at c.left,
  // which the error must name.
  const Case cases[] = {
      {"helper killed between its two moves",
       EPERM,
       {},
       killed,
       first,
       "the privileged command ended with exit status 137"},
      // An earlier copy holds the first name: the helper took the next one and said nothing.
      {"helper ended without saying where",
       EPERM,
       {},
       {"/bin/sh", "-c", "mv \"$0\" \"$1\"; exit 2", target_.native(), second.native()},
       second,
       "the privileged command ended with exit status 2"},
      // The install's own move: the old folder aside, the new one refused, the old one not put
      // back; then the helper, which lay in the old folder, is missing.
      {"this install's move left it aside",
       EXDEV,
       {0, EACCES, EIO},
       {},
       first,
       "the install helper " + (target_ / kHelper).native() +
           " is missing: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(apps_);
    write_old_bundle(target_);
    fs::permissions(apps_, fs::perms(0755));
    if (c.left == second) write_old_bundle(first);
    ScriptedOps ops(c.exchange_error, c.rename_errors);
    InstallOptions options;
    options.ops = ops.ops();
    options.privileged_launcher = c.launcher;
    options.signature = signature;
    auto r = install(archive, options);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, UpdateError::Kind::PreviousAppLeft);
    EXPECT_EQ(r.error().text(),
              "failed to install the update and to restore the previous app, which was left at " +
                  c.left.native());
    EXPECT_EQ(records_.messages(log::Level::Error).back(),
              "failed to move the new app into place: " + c.reason);
    // symlink_status so that even a dangling link at the target counts as present.
    EXPECT_FALSE(fs::exists(fs::symlink_status(target_)));
    expect_old_bundle(c.left);
  }
}

// A release the helper would refuse as root asks for no password: the install fails at once, as
// a failed privileged step does.
TEST_F(InstallTest, AReleaseTheHelperWouldRefuseAsksForNoPassword) {
  const auto archive = make_tgz(new_bundle());
  // Both signatures here are refused before the launcher runs: one names the installed version
  // with a "+1" suffix, which the expected reason calls not newer, and one carries no "version:"
  // field.
  const std::string installed = KAVUNO_TEST_VERSION;
  const struct {
    const char* trusted;
    std::string reason;
  } cases[] = {
      {"version:" KAVUNO_TEST_VERSION "+1",
       "the update is signed for version " + installed +
           "+1, which is not newer than the installed version " + installed},
      {"timestamp:1\tfile:kavuno.tar.gz",
       "the update signature does not name the version it was signed for (a \"version:\" field "
       "in its trusted comment), which an update installed with administrator rights needs"},
  };
  const fs::path asked = root_.path() / "asked";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.trusted);
    ScriptedOps ops(EPERM);
    InstallOptions options;
    options.ops = ops.ops();
    options.privileged_launcher = {"/bin/sh", "-c",
                                   "echo \"$@\" >> '" + asked.native() + "'; exec \"$@\"", "sh"};
    options.signature = sign(archive, c.trusted);
    auto r = install(archive, options);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, UpdateError::Kind::Io);
    EXPECT_EQ(r.error().text(), "Failed to move the new app into place");
    EXPECT_EQ(records_.messages(log::Level::Error).back(),
              "failed to move the new app into place: " + c.reason);
    EXPECT_FALSE(fs::exists(asked)) << read_file(asked);
    expect_old_bundle();
    expect_no_staging();
  }
}

// The helper killed after the new folder took the install folder's name (by the exchange, or by
// its second rename where the filesystem has no exchange): the update is in place.
TEST_F(InstallTest, AHelperKilledOnceTheNewFolderIsInPlaceIsASuccess) {
  const auto archive = make_tgz(new_bundle());
  const fs::path trace = root_.path() / "trace";
  const struct {
    const char* name;
    std::vector<std::string> filesystem;
    const char* call;
    const char* from;
  } cases[] = {
      {"after the exchange", {}, "renameat2(EXCHANGE)", ""},
      {"after the second rename", {"KAVUNO_NO_EXCHANGE=1"}, "renameat2", "/.kavuno-incoming-"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(trace);
    // A traced run first finds the step number of that call; the tree is then rebuilt and the
    // install run again with a kill at the next step.
    auto traced = c.filesystem;
    traced.push_back("KAVUNO_KILL_TRACE=" + trace.native());
    ScriptedOps denied(EPERM);
    InstallOptions options;
    options.ops = denied.ops();
    options.privileged_launcher = shim_launcher(traced);
    ASSERT_TRUE(install(archive, options).has_value());
    const long step = step_of(read_file(trace), c.call, c.from);
    fs::remove_all(apps_);
    write_old_bundle(target_);

    auto killed = c.filesystem;
    killed.push_back("KAVUNO_KILL_AT=" + std::to_string(step + 1));
    options.privileged_launcher = shim_launcher(killed);
    auto r = install(archive, options);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    expect_new_bundle();
    // records_ is not cleared between cases, so neither run of either case may log an error.
    EXPECT_EQ(records_.messages(log::Level::Error), std::vector<std::string>{});
    fs::remove_all(apps_);
    write_old_bundle(target_);
  }
}

TEST_F(InstallTest, ParentFolderThatTheUserMayNotWrite) {
  // Root may write anywhere, so the install runs as "nobody", with the real pkexec, which cannot
  // authorise it here.
  fs::permissions(root_.path(), fs::perms(0755));
  fs::permissions(tmp_, fs::perms(01777));
  auto text = install_as_nobody();
  if (!text) GTEST_SKIP() << "no user 'nobody' on this machine";

  EXPECT_EQ(*text, "Failed to move the new app into place");
  expect_old_bundle();
  expect_no_staging();
}

TEST_F(InstallTest, ImmutableParentFolder) {
  if (std::system(("chattr +i '" + apps_.native() + "' 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "this filesystem does not support the immutable attribute";
  auto r = install(make_tgz(new_bundle()));
  // The attribute is removed before any assertion can stop the test, so the TempDir can still
  // delete the folder.
  std::system(("chattr -i '" + apps_.native() + "'").c_str());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "Failed to move the new app into place");
  expect_old_bundle();
  expect_no_staging();
}

// Mounts a tmpfs for the life of the object; `ok` is false where mounting is not allowed.
struct TmpfsMount {
  // Mounting needs privileges; where it is refused, ok stays false and the test skips.
  explicit TmpfsMount(const fs::path& at) : path(at) {
    fs::create_directories(at);
    ok = mount("kavuno-test", at.c_str(), "tmpfs", 0, "size=16m") == 0;
  }
  ~TmpfsMount() {
    // MNT_DETACH detaches the mount even while something still uses it.
    if (ok) umount2(path.c_str(), MNT_DETACH);
  }
  fs::path path;
  bool ok = false;
};

TEST_F(InstallTest, StagesInVarTmpWhenTheTemporaryFolderIsElsewhereAndTheParentIsNotWritable) {
  struct stat var_tmp {
  }, apps{};
  // The test needs /var/tmp on the same device as apps_, and tmp_ on another one, the tmpfs
  // mounted below.
  if (stat("/var/tmp", &var_tmp) != 0 || stat(apps_.c_str(), &apps) != 0 ||
      var_tmp.st_dev != apps.st_dev)
    GTEST_SKIP() << "/var/tmp is not on the test folder's volume";
  TmpfsMount other(tmp_);
  if (!other.ok) GTEST_SKIP() << "mounting a tmpfs is not allowed here";
  fs::permissions(root_.path(), fs::perms(0755));
  auto text = install_as_nobody();
  if (!text) GTEST_SKIP() << "no user 'nobody' on this machine";

  // Staging worked, so the install reached pkexec (which cannot authorise it here).
  EXPECT_EQ(*text, "Failed to move the new app into place");
  expect_old_bundle();
  expect_no_staging();
  // Any "kavuno-" entry in /var/tmp owned by uid 65534 counts as left behind by this run; entries
  // of other owners are ignored.
  for (const auto& e : fs::directory_iterator("/var/tmp")) {
    struct stat st {};
    if (e.path().filename().native().starts_with("kavuno-") && lstat(e.path().c_str(), &st) == 0) {
      EXPECT_NE(st.st_uid, 65534u) << e.path() << " left behind";
    }
  }
}

TEST_F(InstallTest, StagesOnTheTargetsVolumeWhenTheTemporaryFolderIsOnAnother) {
  TmpfsMount other(tmp_);
  if (!other.ok) GTEST_SKIP() << "mounting a tmpfs is not allowed here";
  ScriptedOps spy;
  InstallOptions options;
  options.ops = spy.ops();
  ASSERT_TRUE(install(make_tgz(new_bundle()), options).has_value());

  struct stat var_tmp {
  }, apps{};
  ASSERT_EQ(stat(apps_.c_str(), &apps), 0);
  // With TMPDIR on the tmpfs, the staging base is /var/tmp when it shares apps_'s device,
  // otherwise the target's parent folder.
  const bool var_tmp_fits = stat("/var/tmp", &var_tmp) == 0 && var_tmp.st_dev == apps.st_dev;
  EXPECT_EQ(spy.exchanged.at(0).parent_path(),
            var_tmp_fits ? fs::canonical("/var/tmp") : fs::canonical(apps_));
  expect_new_bundle();
  expect_no_staging();
}

TEST_F(InstallTest, FailsWhenNoStagingBaseSharesTheTargetsVolume) {
  // The target itself becomes a tmpfs mount, so no staging base can share its device; it is
  // emptied first so the mount point is empty.
  fs::remove_all(target_);
  TmpfsMount app(target_);
  if (!app.ok) GTEST_SKIP() << "mounting a tmpfs is not allowed here";
  write_old_bundle(target_);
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
  // The error text is the system's message for a missing file.
  EXPECT_EQ(r.error().text(), "No such file or directory");
  expect_no_staging();
}

TEST_F(InstallTest, ReplacesOnlyAFolderThatSaysItIsTheProgramsOwn) {
  // A build folder: the program and its build files, no marker.
  const fs::path build = root_.path() / "build";
  write_file(build / kExecutable, "#!/bin/sh\n");
  write_file(build / "CMakeCache.txt", "cache");
  const fs::path linked = root_.path() / "linked";
  // A link to the real install folder, which does have a marker, is refused all the same.
  fs::create_directory_symlink(target_, linked);
  // A folder carrying the marker's name does not count as the marker.
  fs::create_directories(root_.path() / "marker-dir" / kMarker);
  for (const fs::path& at : {build, linked, root_.path() / "marker-dir"}) {
    SCOPED_TRACE(at.native());
    const auto before = list_tree(at);
    // Called with empty options and no signature: the folder check refuses before any staging, as
    // the unchanged listing and empty tmp_ show.
    auto r = install_bundle(at, make_tgz(new_bundle()), {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "cannot install the update in " + at.native() +
                                    ": it is not an install folder of this program (no "
                                    "`kavuno-install-folder` file)");
    EXPECT_EQ(list_tree(at), before);
    EXPECT_TRUE(list_tree(tmp_).empty());
  }
  // The real install folder, reached through the link, is untouched.
  expect_old_bundle();
}

TEST_F(InstallTest, RefusesASignedArchiveThatDoesNotHoldTheProgram) {
  struct Case {
    const char* name;
    std::vector<TarEntry> entries;
    const char* why;
  };
  // An empty why selects the other expected text: a lone top-level file is refused as "not a
  // folder" before any content check.
  const std::vector<Case> cases = {
      {"empty archive", {}, "it holds no program `kavuno_desktop`"},
      {"a single file", {tar_file("kavuno_desktop", "x", 0755)}, ""},
      {"no program",
       {tar_dir("kavuno-desktop/"), tar_file("kavuno-desktop/" + kMarker, "m")},
       "it holds no program `kavuno_desktop`"},
      {"program not executable",
       {tar_dir("kavuno-desktop/"), tar_file("kavuno-desktop/" + kMarker, "m"),
        tar_file("kavuno-desktop/" + kExecutable, "x", 0644)},
       "it holds no program `kavuno_desktop`"},
      {"program a link",
       {tar_dir("kavuno-desktop/"), tar_file("kavuno-desktop/" + kMarker, "m"),
        tar_file("kavuno-desktop/real", "x", 0755),
        tar_symlink("kavuno-desktop/" + kExecutable, "real")},
       "it holds no program `kavuno_desktop`"},
      {"no marker",
       {tar_dir("kavuno-desktop/"), tar_file("kavuno-desktop/" + kExecutable, "x", 0755)},
       "it holds no `kavuno-install-folder` file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = install(make_tgz(c.entries));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, UpdateError::Kind::Io);
    EXPECT_EQ(r.error().text(),
              *c.why ? std::string("the update archive does not hold the program's install "
                                   "folder: ") +
                           c.why
                     : std::string("archive entry `kavuno_desktop` is not a folder"));
    expect_old_bundle();
    expect_no_staging();
  }
}

TEST_F(InstallTest, RemovesWhatItMadeEvenWithReadOnlyFolders) {
  // Root may remove anything, so these run as "nobody", who owns the install folder.
  fs::permissions(root_.path(), fs::perms(0755));
  fs::permissions(tmp_, fs::perms(01777));
  // Read-only folders in the installed bundle: removing the old folder after the swap has to get
  // past 0500 and 0555.
  fs::create_directories(target_ / "locked" / "inner");
  write_file(target_ / "locked" / "inner" / "file", "x");
  // lchown so that a link's own owner changes, not its target's.
  const auto give_to_nobody = [](const fs::path& p) { (void)!lchown(p.c_str(), 65534, 65534); };
  give_to_nobody(apps_);
  for (const auto& e : fs::recursive_directory_iterator(target_)) give_to_nobody(e.path());
  give_to_nobody(target_);
  fs::permissions(target_ / "locked" / "inner", fs::perms(0555));
  fs::permissions(target_ / "locked", fs::perms(0500));

  auto bundle = new_bundle();
  bundle.push_back(tar_dir("kavuno-desktop/ro/", 0500));
  bundle.push_back(tar_file("kavuno-desktop/ro/file", "x"));
  auto good = make_tgz(bundle);
  auto broken = good;
  // Cutting 30 bytes leaves the entries readable until the last one, so the first install fails
  // after staging part of the tree, including the 0500 "ro" folder.
  broken.resize(broken.size() - 30);  // cut inside the gzip trailer: the last entry fails

  auto text = as_nobody([&] {
    auto bad = install_bundle(target_, broken, {});
    auto ok = install_bundle(target_, good, {});
    // The first install must fail and the second succeed, which needs both the half-staged tree
    // and the old folder's read-only folders removed.
    return std::string(bad ? "ok" : "failed") + " " + (ok ? "ok" : ok.error().text());
  });
  if (!text) GTEST_SKIP() << "no user 'nobody' on this machine";

  EXPECT_EQ(*text, "failed ok");
  EXPECT_EQ(read_file(target_ / "version"), "new");
  expect_no_staging();
}

TEST_F(InstallTest, RemovesStagingFoldersThatKilledInstallsLeft) {
  const auto make = [&](const std::string& name) {
    write_file(tmp_ / name / "kavuno_desktop", "x");
    return tmp_ / name;
  };
  // Leftovers under both staging prefixes are removed by the install; one held in use, one owned
  // by another uid and one with an unrelated prefix must stay.
  make("kavuno-updated-aaaaaa");
  make("kavuno-current-bbbbbb");  // earlier versions staged the old folder here
  const fs::path in_use = make("kavuno-updated-cccccc");
  const fs::path others = make("kavuno-updated-dddddd");
  ASSERT_EQ(chown(others.c_str(), 65534, 65534), 0);
  make("kavuno-other-eeeeee");
  int held = open(in_use.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(held, 0);
  // A shared flock on this folder marks it as in use; the install leaves it in place.
  ASSERT_EQ(flock(held, LOCK_SH), 0);

  ASSERT_TRUE(install(make_tgz(new_bundle())).has_value());
  close(held);

  expect_new_bundle();
  EXPECT_EQ(list_tree(tmp_), (std::vector<std::string>{
                                 "kavuno-other-eeeeee", "kavuno-other-eeeeee/kavuno_desktop",
                                 "kavuno-updated-cccccc", "kavuno-updated-cccccc/kavuno_desktop",
                                 "kavuno-updated-dddddd", "kavuno-updated-dddddd/kavuno_desktop"}));
}

// Hostile or broken archives: nothing lands outside staging, the old bundle stays.
TEST_F(InstallTest, RefusesArchivesThatReachOutsideTheStagingFolder) {
  const fs::path escaped = root_.path() / "escaped";
  const fs::path outside = root_.path() / "outside";
  write_file(outside, "secret");
  struct Case {
    const char* name;
    std::vector<TarEntry> entries;
    // The expected substring of the error unless a case gives another.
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
    // The escape path must not exist even as a link, the outside file must keep its content, and a
    // link count of 1 shows no hard link to it was made.
    EXPECT_FALSE(fs::exists(fs::symlink_status(escaped)));
    EXPECT_EQ(read_file(outside), "secret");
    EXPECT_EQ(fs::hard_link_count(outside), 1u);
    expect_old_bundle();
    expect_no_staging();
  }
}

TEST_F(InstallTest, UnreadableArchiveLeavesTheOldBundle) {
  auto good = make_tgz(new_bundle());
  // Half of a valid archive, and text that is no archive at all: both must fail with an Io error
  // that has some text.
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
