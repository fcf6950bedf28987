// The privileged helper, installed in a root-owned install folder and run as root as pkexec runs
// it: what it installs, and everything it refuses without changing a thing.
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "archive_fixture.hpp"
#include "plugins/updater/install.hpp"
#include "root_install.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kavuno::testing;

constexpr uid_t kNobody = 65534;

constexpr const char* kInstallLock = "/run/kavuno-install-helper.lock";
constexpr std::string_view kIncoming = "/.kavuno-incoming-";

// Whether `pid` comes to wait for a file lock (the kernel lists waiters with "->").
bool waits_for_a_lock(pid_t pid) {
  const std::string waiter = " " + std::to_string(pid) + " ";
  for (int i = 0; i < 600; ++i) {
    std::istringstream locks(read_file("/proc/locks"));
    for (std::string line; std::getline(locks, line);) {
      if (line.find("->") != std::string::npos && line.find(waiter) != std::string::npos)
        return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// Whether `pid` has ended or stopped; it is not reaped.
bool ended_or_stopped(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WSTOPPED | WNOHANG | WNOWAIT) ==
             0 &&
         info.si_pid == pid;
}

// The write end of `fifo` once the run `pid` waits in it (the shim's hold); -1 when the run ended
// or stopped first.
int wait_held(const fs::path& fifo, pid_t pid) {
  for (int i = 0; i < 1200; ++i) {
    int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) return fd;
    if (ended_or_stopped(pid)) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return -1;
}

void give_to_nobody(const fs::path& root) {
  ASSERT_EQ(lchown(root.c_str(), kNobody, kNobody), 0);
  if (!fs::is_directory(fs::symlink_status(root))) return;
  for (const auto& e : fs::recursive_directory_iterator(root))
    ASSERT_EQ(lchown(e.path().c_str(), kNobody, kNobody), 0);
}

class Helper : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::permissions(root_.path(), fs::perms(0755));
    apps_ = root_.path() / "apps";
    target_ = apps_ / "kavuno-desktop";
    work_ = root_.path() / "work";
    fs::create_directories(work_);
    make_old_install();
  }

  // The installed version, alone in its parent folder.
  void make_old_install() const {
    fs::remove_all(apps_);
    write_file(target_ / "kavuno-install-folder", "marker");
    write_file(target_ / "kavuno_desktop", "#!/bin/sh\necho old\n");
    fs::permissions(target_ / "kavuno_desktop", fs::perms(0755));
    write_file(target_ / "version", "old");
    put_helper(target_);
  }

  fs::path helper() const { return target_ / "libexec" / "kavuno-install-helper"; }

  // Two signed releases newer than the installed one.
  struct Releases {
    fs::path older, newer;
    std::string older_sig, newer_sig;
  };
  Releases releases() const {
    Releases r;
    r.older = write_archive(release("0.3.0"), "older.tar.gz");
    r.newer = write_archive(release("0.5.0"), "newer.tar.gz");
    r.older_sig = minisign_sign(r.older, "version:0.3.0");
    r.newer_sig = minisign_sign(r.newer, "version:0.5.0");
    return r;
  }

  // The disk changes of one install into a fresh old install, one a line: "N call path"; the
  // old install is made again afterwards.
  std::string trace_install(const fs::path& archive, const std::string& signature) const {
    const fs::path trace = work_ / "trace";
    fs::remove(trace);
    make_old_install();
    auto r = run_program(helper(), {signature}, archive,
                         with_shim({"KAVUNO_KILL_TRACE=" + trace.native()}));
    EXPECT_EQ(r.status, 0) << r.err;
    make_old_install();
    return read_file(trace);
  }

  // The new version as a release archive carries it.
  // `real_helper`: the tests' helper as the new version's own, else a small stand-in for a
  // release that is refused before it is unpacked (the helper is most of an archive's bytes).
  static std::vector<TarEntry> release(const std::string& version = "new",
                                       bool real_helper = true) {
    TarEntry helper =
        tar_file("kavuno-desktop/libexec/kavuno-install-helper",
                 real_helper ? read_file(kTestHelper) : std::string("#!/bin/sh\n"), 0755);
    return {tar_dir("kavuno-desktop/"),
            tar_file("kavuno-desktop/kavuno-install-folder", "marker"),
            tar_file("kavuno-desktop/kavuno_desktop", "#!/bin/sh\necho new\n", 0755),
            tar_file("kavuno-desktop/version", version),
            tar_dir("kavuno-desktop/lib/", 0755),
            tar_file("kavuno-desktop/lib/data", "data", 0664),
            tar_symlink("kavuno-desktop/lib/current", "data"),
            tar_dir("kavuno-desktop/libexec/"),
            helper};
  }

  fs::path write_archive(const std::vector<TarEntry>& entries, const std::string& name) const {
    auto bytes = make_tgz(entries);
    const fs::path p = work_ / name;
    write_file(p, std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    return p;
  }

  HelperRun run_helper(const std::vector<std::string>& args, const fs::path& archive) const {
    return run_program(target_ / "libexec" / "kavuno-install-helper", args, archive);
  }

  std::vector<std::string> beside() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(apps_)) out.push_back(e.path().filename());
    return out;
  }

  TempDir root_;
  fs::path apps_, target_, work_;
};

TEST_F(Helper, InstallsASignedNewerReleaseAsNewFilesOfRootsAlone) {
  const fs::path archive = write_archive(release(), "update.tar.gz");
  // What the user could open: the archive and a copy unpacked in a folder of its own.
  const fs::path staged = work_ / "staged";
  fs::create_directory(staged);
  ASSERT_TRUE(
      kavuno::plugins::updater::install_detail::unpack(make_tgz(release()), staged).has_value());
  give_to_nobody(work_);
  std::set<ino_t> users;
  for (const auto& e : fs::recursive_directory_iterator(work_)) {
    struct stat st {};
    ASSERT_EQ(lstat(e.path().c_str(), &st), 0);
    users.insert(st.st_ino);
  }

  auto r = run_helper({minisign_sign(archive, "timestamp:1\tversion:0.2.0")}, archive);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");

  EXPECT_EQ(read_file(target_ / "version"), "new");
  EXPECT_EQ(beside(), std::vector<std::string>{"kavuno-desktop"});
  struct stat st {};
  ASSERT_EQ(lstat(target_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  for (const auto& e : fs::recursive_directory_iterator(target_)) {
    ASSERT_EQ(lstat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << e.path();
    EXPECT_EQ(st.st_gid, 0u) << e.path();
    EXPECT_EQ(users.count(st.st_ino), 0u) << e.path() << " shares an inode with the user's";
    if (S_ISLNK(st.st_mode)) continue;
    EXPECT_EQ(st.st_mode & 07022, 0u) << e.path();
    if (S_ISREG(st.st_mode)) {
      EXPECT_EQ(st.st_nlink, 1u) << e.path();
    }
  }
  ASSERT_EQ(lstat((target_ / "libexec" / "kavuno-install-helper").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  auto ran = run_program(target_ / "kavuno_desktop", {});
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(ran.out, "new\n");
}

TEST_F(Helper, WriteHandlesTheUserOpenedBeforeChangeNothingAfterwards) {
  const fs::path archive = write_archive(release(), "update.tar.gz");
  const std::string signature = minisign_sign(archive, "version:0.2.0");
  const fs::path staged = work_ / "staged";
  fs::create_directory(staged);
  give_to_nobody(work_);
  int ready[2], go[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(go), 0);
  pid_t pid = fork();
  if (pid == 0) {
    // The user: unpacks the release as the updater does, holds every file it has for writing,
    // waits for the install and then writes through every handle.
    if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(100);
    auto bytes = make_tgz(release());
    if (!kavuno::plugins::updater::install_detail::unpack(bytes, staged)) _exit(101);
    std::vector<int> held;
    for (const auto& e : fs::recursive_directory_iterator(work_)) {
      if (e.is_symlink() || !e.is_regular_file()) continue;
      int fd = open(e.path().c_str(), O_WRONLY);
      if (fd < 0) _exit(102);
      held.push_back(fd);
    }
    char c = 'r';
    if (write(ready[1], &c, 1) != 1 || read(go[0], &c, 1) != 1) _exit(103);
    for (int fd : held) {
      if (ftruncate(fd, 0) != 0 || pwrite(fd, "evil", 4, 0) != 4) _exit(104);
    }
    _exit(0);
  }
  close(ready[1]);
  close(go[0]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);

  auto r = run_helper({signature}, archive);
  ASSERT_EQ(write(go[1], "g", 1), 1);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_EQ(r.status, 0) << r.err;

  EXPECT_EQ(read_file(staged / "version"), "evil");  // the handles did write
  EXPECT_EQ(read_file(target_ / "version"), "new");
  EXPECT_EQ(read_file(target_ / "kavuno_desktop"), "#!/bin/sh\necho new\n");
  EXPECT_EQ(read_file(target_ / "lib" / "data"), "data");
  EXPECT_EQ(read_file(target_ / "libexec" / "kavuno-install-helper"), read_file(kTestHelper));
}

TEST_F(Helper, RefusesAndChangesNothing) {
  // Folders an attacker would name: another user's private one and a system one.
  const fs::path private_dir = root_.path() / "home-nobody";
  write_file(private_dir / "secret", "mine");
  give_to_nobody(private_dir);
  fs::permissions(private_dir, fs::perms(0700));
  const fs::path system_dir = root_.path() / "etc";
  write_file(system_dir / "passwd", "root:x:0:0");
  const fs::path other_key = work_ / "other.sec";
  ASSERT_EQ(run("minisign -G -W -f -p '" + (work_ / "other.pub").native() + "' -s '" +
                other_key.native() + "' >/dev/null"),
            0);
  const fs::path home_file = private_dir / "secret";

  auto with = [](std::vector<TarEntry> extra) {
    auto entries = release("new", false);
    entries.insert(entries.end(), extra.begin(), extra.end());
    return entries;
  };
  TarEntry setuid = tar_file("kavuno-desktop/tool", "x", 04755);

  struct Case {
    const char* name;
    std::vector<TarEntry> entries;
    std::string trusted = "version:0.2.0";
    std::function<std::vector<std::string>(const std::string& signature)> args = {};
    const char* why = "";
    fs::path key = KAVUNO_TEST_KEY;
    bool sign_other_archive = false;
  };
  const std::vector<Case> cases = {
      {"unsigned archive", release("new", false), "",
       [](const std::string&) { return std::vector<std::string>{""}; },
       "Invalid encoding in minisign data"},
      {"signature by another key",
       release("new", false),
       "version:0.2.0",
       {},
       "The signature was created with a different key than the one provided",
       other_key},
      {"signature of another archive",
       release("new", false),
       "version:0.2.0",
       {},
       "The signature verification failed",
       KAVUNO_TEST_KEY,
       true},
      {"older version",
       release("new", false),
       "version:0.1.0",
       {},
       "not newer than the installed version"},
      {"equal version",
       release("new", false),
       "timestamp:1\tversion:0.1.2",
       {},
       "not newer than the installed version 0.1.2"},
      {"equal version with a v", release("new", false), "version:v0.1.2", {}, "not newer"},
      {"equal precedence, build metadata added",
       release("new", false),
       "version:0.1.2+1",
       {},
       "not newer than the installed version 0.1.2"},
      {"no version",
       release("new", false),
       "timestamp:1\tfile:kavuno.tar.gz",
       {},
       "does not name the version it was signed for"},
      {"link into the user's home",
       with({tar_symlink("kavuno-desktop/kavuno_desktop_program.so", home_file.native())}),
       "version:0.2.0",
       {},
       "links to a path outside the update folder"},
      {"link climbing out",
       with({tar_symlink("kavuno-desktop/lib/up", "../../home-nobody/secret")}),
       "version:0.2.0",
       {},
       "links to a path outside the update folder"},
      {"hard link out",
       with({tar_hardlink("kavuno-desktop/lib/h", "kavuno-desktop/../../etc/passwd")}),
       "version:0.2.0",
       {},
       "links to a path outside the update folder"},
      {"hard link to a link, at a shallower place",
       with({tar_dir("kavuno-desktop/d1/"), tar_dir("kavuno-desktop/d1/d2/"),
             tar_dir("kavuno-desktop/d1/d2/d3/"),
             tar_symlink("kavuno-desktop/d1/d2/d3/l", "../../../etc"),
             tar_hardlink("kavuno-desktop/esc", "kavuno-desktop/d1/d2/d3/l")}),
       "version:0.2.0",
       {},
       "`kavuno-desktop/esc` links to a path outside the update folder"},
      {"device file",
       with({tar_char_device("kavuno-desktop/null")}),
       "version:0.2.0",
       {},
       "is not a file, folder or link"},
      {"setuid file", with({setuid}), "version:0.2.0", {}, "set-user-id"},
      {"absolute path",
       with({tar_file((root_.path() / "escaped").native(), "x")}),
       "version:0.2.0",
       {},
       "lies outside the update folder"},
      {"dot-dot path",
       with({tar_file("kavuno-desktop/../../escaped", "x")}),
       "version:0.2.0",
       {},
       "lies outside the update folder"},
      {"not the program",
       {tar_dir("kavuno-desktop/"), tar_file("kavuno-desktop/kavuno_desktop", "x", 0755)},
       "version:0.2.0",
       {},
       "holds no `kavuno-install-folder` file"},
  };
  std::vector<Case> all = cases;
  // The former arguments, another user's and a system folder in every position.
  for (const fs::path& named : {private_dir, system_dir}) {
    for (int pos = 0; pos < 3; ++pos) {
      std::vector<std::string> args = {(work_ / "staging").native(), target_.native(),
                                       (apps_ / "kavuno-desktop (previous version)").native()};
      args[static_cast<std::size_t>(pos)] = named.native();
      all.push_back({"a folder as an argument", release("new", false), "version:0.2.0",
                     [args](const std::string&) { return args; }, "usage"});
    }
    all.push_back({"a folder as the signature", release("new", false), "version:0.2.0",
                   [named](const std::string&) { return std::vector<std::string>{named.native()}; },
                   "Invalid symbol"});
    all.push_back({"a folder beside the signature", release("new", false), "version:0.2.0",
                   [named](const std::string& s) {
                     return std::vector<std::string>{s, named.native()};
                   },
                   "usage"});
  }

  const auto apps_before = tree_state(apps_);
  const auto private_before = tree_state(private_dir);
  const auto system_before = tree_state(system_dir);
  for (const auto& c : all) {
    SCOPED_TRACE(c.name);
    const fs::path archive = write_archive(c.entries, "case.tar.gz");
    const fs::path signed_file =
        c.sign_other_archive ? write_archive(with({tar_file("kavuno-desktop/x", "y")}), "other")
                             : archive;
    const std::string signature = minisign_sign(signed_file, c.trusted, c.key);
    auto r = run_helper(c.args ? c.args(signature) : std::vector<std::string>{signature}, archive);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
    EXPECT_EQ(tree_state(apps_), apps_before);
    EXPECT_EQ(tree_state(private_dir), private_before);
    EXPECT_EQ(tree_state(system_dir), system_before);
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_.path() / "escaped")));
  }
}

TEST_F(Helper, RefusesToRunFromAPlaceAUserCanChange) {
  // A copy in a folder of the user's, with a marker: pkexec could run it (with the generic
  // prompt), and root would then install into the user's folder.
  const fs::path theirs = root_.path() / "theirs" / "kavuno-desktop";
  write_file(theirs / "kavuno-install-folder", "marker");
  put_helper(theirs);
  give_to_nobody(root_.path() / "theirs");
  const fs::path archive = write_archive(release(), "update.tar.gz");
  const std::string signature = minisign_sign(archive, "version:0.2.0");
  const auto before = tree_state(theirs.parent_path());

  auto r = run_program(theirs / "libexec" / "kavuno-install-helper", {signature}, archive);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("is not in a place only root can change"), std::string::npos) << r.err;
  // Root's own install in a folder that everyone may write, sticky as /tmp is: while the run
  // renames, the install folder's name would be free for anyone to take.
  const fs::path shared = root_.path() / "shared";
  write_file(shared / "kavuno-desktop" / "kavuno-install-folder", "marker");
  put_helper(shared / "kavuno-desktop");
  fs::permissions(shared, fs::perms(01777));
  const auto shared_before = tree_state(shared);
  r = run_program(shared / "kavuno-desktop" / "libexec" / "kavuno-install-helper", {signature},
                  archive);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("is not in a place only root can change (" + shared.native() + ")"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(tree_state(shared), shared_before);
  // Outside an install folder altogether: the build's own copy.
  r = run_program(kTestHelper, {signature}, archive);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("is not an install folder's helper"), std::string::npos) << r.err;
  EXPECT_EQ(tree_state(theirs.parent_path()), before);
  EXPECT_EQ(read_file(target_ / "version"), "old");
}

// The limits pkexec passes on from the user and the user's shared locks on every folder beside
// the install folder stop no run half-way, and every run removes what earlier ones left.
TEST_F(Helper, EveryLeftoverGoesWhateverAUserHoldsOrLimits) {
  write_file(apps_ / ".kavuno-incoming-stale1" / "kavuno_desktop", "old");
  write_file(apps_ / ".kavuno-incoming-stale2" / "lib" / "a", "old");
  const fs::path archive = write_archive(release(), "update.tar.gz");
  const std::string signature = minisign_sign(archive, "version:0.2.0");
  int ready[2], go[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(go), 0);
  pid_t pid = fork();
  if (pid == 0) {
    // The user: a shared lock on every folder there, the install folder too, for both runs.
    if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(100);
    std::vector<int> held;
    for (const auto& e : fs::directory_iterator(apps_)) {
      int fd = open(e.path().c_str(), O_RDONLY | O_DIRECTORY);
      if (fd < 0 || flock(fd, LOCK_SH) != 0) _exit(101);
      held.push_back(fd);
    }
    char c = 'r';
    if (write(ready[1], &c, 1) != 1 || read(go[0], &c, 1) != 1) _exit(102);
    // The helpers' own lock, which the first run made, cannot even be opened.
    if (open(kInstallLock, O_RDONLY) >= 0 || errno != EACCES) _exit(103);
    if (write(ready[1], &c, 1) != 1 || read(go[0], &c, 1) != 1) _exit(104);
    _exit(0);
  }
  close(ready[1]);
  close(go[0]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);

  const fs::path helper = target_ / "libexec" / "kavuno-install-helper";
  auto first = run_program(
      "/bin/sh", {"-c", "ulimit -n 10 && exec \"$0\" \"$1\"", helper, signature}, archive);
  // Root raises the limit; where root may not (a container without the capability), the run
  // refuses before it changes anything.
  if (first.status == 0) {
    EXPECT_EQ(read_file(target_ / "version"), "new");
  } else {
    EXPECT_EQ(first.status, 1);
    EXPECT_NE(first.err.find("its limit on open files is 10"), std::string::npos) << first.err;
    EXPECT_EQ(read_file(target_ / "version"), "old");
  }
  ASSERT_EQ(write(go[1], "g", 1), 1);
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  auto second = run_helper({signature}, archive);
  EXPECT_EQ(second.status, 0) << second.err;
  ASSERT_EQ(write(go[1], "g", 1), 1);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(beside(), std::vector<std::string>{"kavuno-desktop"});
}

// A run that waits for its input, or is stopped, while another installs a newer release never
// puts its older one back when it goes on.
TEST_F(Helper, AHeldRunNeverPutsAnOlderReleaseBack) {
  std::signal(SIGPIPE, SIG_IGN);
  const Releases r = releases();
  for (bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "stopped before its first change" : "held on its input");
    make_old_install();
    Started held = stopped ? start_program(helper(), {r.older_sig}, r.older, stop_before(1))
                           : start_program(helper(), {r.older_sig}, {}, {}, true);
    if (stopped) {
      ASSERT_TRUE(wait_stopped(held.pid));
    }
    auto newer = run_program(helper(), {r.newer_sig}, r.newer);
    ASSERT_EQ(newer.status, 0) << newer.err;
    ASSERT_EQ(read_file(target_ / "version"), "0.5.0");
    if (stopped) {
      kill(held.pid, SIGCONT);
    } else {
      const std::string bytes = read_file(r.older);
      (void)!write(held.input, bytes.data(), bytes.size());
      close(held.input);
      held.input = -1;
    }
    auto late = finish(held);
    EXPECT_EQ(late.status, 1) << late.err;
    EXPECT_NE(late.err.find("nothing was installed"), std::string::npos) << late.err;
    EXPECT_EQ(read_file(target_ / "version"), "0.5.0");
    EXPECT_EQ(beside(), std::vector<std::string>{"kavuno-desktop"});
  }
}

// Runs take turns: one stopped after it found its folder holds the next back, which then refuses
// the folder that was replaced meanwhile.
TEST_F(Helper, ASecondRunWaitsForTheFirstAndRefusesTheFolderItReplaced) {
  const Releases r = releases();
  const long make_folder = step_of(trace_install(r.older, r.older_sig), "mkdirat", kIncoming);
  make_old_install();
  Started first = start_program(helper(), {r.older_sig}, r.older, stop_before(make_folder));
  ASSERT_TRUE(wait_stopped(first.pid));
  Started second = start_program(helper(), {r.newer_sig}, r.newer);
  EXPECT_TRUE(waits_for_a_lock(second.pid));
  kill(first.pid, SIGCONT);
  auto a = finish(first);
  auto b = finish(second);
  EXPECT_EQ(a.status, 0) << a.err;
  EXPECT_EQ(b.status, 1) << b.err;
  EXPECT_NE(b.err.find("is no longer the running helper"), std::string::npos) << b.err;
  EXPECT_EQ(read_file(target_ / "version"), "0.3.0");
  EXPECT_EQ(beside(), std::vector<std::string>{"kavuno-desktop"});
}

// Another root program changes the install while a run is stopped (an upgrade in place puts
// another folder under its name, or another helper file into it): the run refuses and changes
// nothing of what root left.
TEST_F(Helper, RefusesWhatRootChangedWhileItWasStopped) {
  const fs::path archive = write_archive(release(), "update.tar.gz");
  const std::string signature = minisign_sign(archive, "version:0.2.0");
  const std::string trace = trace_install(archive, signature);
  const struct {
    const char* before;
    long step;
  } points[] = {{"taking the lock", 1},
                {"making its folder", step_of(trace, "mkdirat", kIncoming)},
                {"the last change before the exchange", step_of(trace, "renameat2(EXCHANGE)") - 1}};
  const fs::path moved = apps_ / "moved";
  const struct {
    const char* what;
    std::function<void()> change;
  } changes[] = {
      {"another install folder",
       [&] {
         fs::rename(target_, moved);
         write_file(target_ / "kavuno-install-folder", "marker");
         write_file(target_ / "version", "replacement");
         put_helper(target_);
       }},
      {"another helper file",
       [&] {
         const fs::path next = helper().parent_path() / "next";
         fs::copy_file(kTestHelper, next);
         fs::permissions(next, fs::perms(0755));
         fs::rename(next, helper());
       }},
      // A running executable cannot be written: its status changes, as a package manager's
      // chmod or chown would. The wait lets the change time move on from the file's making.
      {"the helper file changed in place",
       [&] {
         std::this_thread::sleep_for(std::chrono::milliseconds(20));
         fs::permissions(helper(), fs::perms(0700));
         fs::permissions(helper(), fs::perms(0755));
       }},
  };
  for (const auto& c : changes) {
    for (const auto& p : points) {
      SCOPED_TRACE(std::string(c.what) + ", before " + p.before);
      make_old_install();
      Started run = start_program(helper(), {signature}, archive, stop_before(p.step));
      ASSERT_TRUE(wait_stopped(run.pid));
      c.change();
      // What root left, without the run's own new folder, which it removes as it refuses.
      auto as_root_left_it = tree_state(apps_);
      std::erase_if(as_root_left_it,
                    [](const auto& e) { return e.first.starts_with(kIncoming.substr(1)); });
      kill(run.pid, SIGCONT);
      auto r = finish(run);
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_NE(r.err.find("nothing was installed"), std::string::npos) << r.err;
      EXPECT_EQ(tree_state(apps_), as_root_left_it);
      fs::remove_all(moved);
    }
  }
}

// A run started from a terminal as the user's job, with the least scheduling the user can give
// it: while it holds the lock, the terminal's signals do not reach it and it runs as the system's
// own processes do.
TEST_F(Helper, NeitherTheTerminalNorTheUsersSchedulingReachesARun) {
  const fs::path archive = write_archive(release(), "update.tar.gz");
  const std::string signature = minisign_sign(archive, "version:0.2.0");
  const long make_folder = step_of(trace_install(archive, signature), "mkdirat", kIncoming);
  const fs::path fifo = work_ / "hold";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const auto env =
      with_shim({"KAVUNO_LEAST_SCHEDULING=1", "KAVUNO_HOLD_AT=" + std::to_string(make_folder),
                 "KAVUNO_HOLD_FIFO=" + fifo.native()});
  Started run = start_program(helper(), {signature}, archive, env, false, true);
  const pid_t job = run.pid;
  const int hold = wait_held(fifo, run.pid);
  ASSERT_GE(hold, 0) << finish(run).err;

  for (int sig : {SIGTSTP, SIGINT, SIGQUIT, SIGHUP, SIGTTIN, SIGTTOU}) kill(-job, sig);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(ended_or_stopped(run.pid));

  EXPECT_EQ(sched_getscheduler(run.pid), SCHED_OTHER);
  errno = 0;
  EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(run.pid)), 0);
  EXPECT_EQ(errno, 0);
  cpu_set_t mine, its, both;
  ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
  ASSERT_EQ(sched_getaffinity(run.pid, sizeof its, &its), 0);
  CPU_AND(&both, &mine, &its);
  EXPECT_TRUE(CPU_EQUAL(&both, &mine)) << CPU_COUNT(&its) << " CPUs of " << CPU_COUNT(&mine);
  constexpr int kWhoProcess = 1;
  EXPECT_EQ(syscall(SYS_ioprio_get, kWhoProcess, run.pid), syscall(SYS_ioprio_get, kWhoProcess, 0));

  ASSERT_EQ(write(hold, "g", 1), 1);
  close(hold);
  auto r = finish(run);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(target_ / "version"), "new");
  EXPECT_EQ(beside(), std::vector<std::string>{"kavuno-desktop"});
}

// The whole archive must arrive within the deadline: input that stops, and input that trickles in
// faster than the deadline for ever, both end the run then.
TEST_F(Helper, ARunWhoseInputDoesNotArriveInTimeEndsAndChangesNothing) {
  std::signal(SIGPIPE, SIG_IGN);
  const auto before = tree_state(apps_);
  Started stopped = start_program(helper(), {"signature"}, {}, {}, true);
  Started trickled = start_program(helper(), {"signature"}, {}, {}, true);
  ASSERT_EQ(write(stopped.input, "\x1f\x8b", 2), 2);
  // A byte a second, for twice the deadline or until the run stops reading.
  bool ended_while_trickling = false;
  for (int i = 0; i < 2 * KAVUNO_TEST_INPUT_DEADLINE && !ended_while_trickling; ++i) {
    ended_while_trickling = write(trickled.input, "x", 1) != 1;
    if (!ended_while_trickling) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  EXPECT_TRUE(ended_while_trickling);
  for (Started* run : {&stopped, &trickled}) {
    auto r = finish(*run);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("the update archive did not arrive whole within " +
                         std::to_string(KAVUNO_TEST_INPUT_DEADLINE) + " seconds"),
              std::string::npos)
        << r.err;
  }
  EXPECT_EQ(tree_state(apps_), before);
}

// Into a folder of root's on each filesystem a machine may have: a new folder on btrfs has one
// link, not two.
TEST_F(Helper, InstallsOnEveryFilesystem) {
  if (run("unshare --mount --propagation private true 2>/dev/null") != 0)
    GTEST_SKIP() << "no mount namespace can be made here";
  const fs::path archive = write_archive(release(), "update.tar.gz");
  const std::string signature = minisign_sign(archive, "version:0.2.0");
  const fs::path mnt = work_ / "mnt";
  fs::create_directory(mnt);
  // In a mount namespace of its own, gone with the shell: the filesystem on `mnt`, a copy of the
  // old install in a folder of root's on it, and the helper run from there.
  const std::string script =
      "if [ \"$1\" = tmpfs ]; then mount -t tmpfs -o mode=0755 kavuno-test \"$2\" || exit 99; "
      "else mount -o loop \"$1\" \"$2\" || exit 99; fi; "
      "mkdir -m 0755 \"$2/apps\" && cp -a \"$3\" \"$2/apps/\" || exit 98; "
      "\"$2/apps/kavuno-desktop/libexec/kavuno-install-helper\" \"$4\" || exit 97; "
      "cat \"$2/apps/kavuno-desktop/version\"; echo; ls -A \"$2/apps\"";
  std::vector<std::string> unmountable;
  for (std::string type : {"ext4", "btrfs", "xfs", "tmpfs"}) {
    SCOPED_TRACE(type);
    std::string image = "tmpfs";
    if (type != "tmpfs") {
      image = (work_ / (type + ".img")).native();
      // Sparse, and above xfs's smallest size.
      ASSERT_EQ(run("truncate -s 320M '" + image + "' && mkfs." + type +
                    (type == "ext4" ? " -F" : " -f") + " -q '" + image + "' >/dev/null"),
                0);
    }
    auto r = run_program("/usr/bin/unshare",
                         {"--mount", "--propagation", "private", "/bin/sh", "-c", script, "sh",
                          image, mnt.native(), target_.native(), signature},
                         archive);
    if (type != "tmpfs") fs::remove(image);
    if (r.status == 99) {
      unmountable.push_back(type + ": " + r.err);
      continue;
    }
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "new\nkavuno-desktop\n");
  }
  if (!unmountable.empty()) {
    std::string why;
    for (const auto& u : unmountable) why += "\n" + u;
    GTEST_SKIP() << "these filesystems cannot be mounted here:" << why;
  }
}

// Removing the old folder never empties a mount inside it.
TEST_F(Helper, LeavesAMountInsideTheOldFolderAlone) {
  if (run("unshare --mount --propagation private true 2>/dev/null") != 0)
    GTEST_SKIP() << "no mount namespace can be made here";
  const fs::path archive = write_archive(release(), "update.tar.gz");
  fs::create_directories(target_ / "mnt");
  // In a mount namespace of its own, gone with the shell.
  const std::string script =
      "mount -t tmpfs kavuno-test \"$1/mnt\" || exit 99; echo kept > \"$1/mnt/file\"; "
      "\"$1/libexec/kavuno-install-helper\" \"$2\" || exit 98; cat "
      "\"$3\"/.kavuno-incoming-*/mnt/file";
  auto r = run_program("/usr/bin/unshare",
                       {"--mount", "--propagation", "private", "/bin/sh", "-c", script, "sh",
                        target_.native(), minisign_sign(archive, "version:0.2.0"), apps_.native()},
                       archive);
  if (r.status == 99) GTEST_SKIP() << "mounting a tmpfs is not allowed here";
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "kept\n");
  EXPECT_EQ(read_file(target_ / "version"), "new");
}

}  // namespace
