// The privileged helper, installed in a root-owned install folder and run as root as pkexec runs
// it: what it installs, and everything it refuses without changing a thing.
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive_fixture.hpp"
#include "plugins/updater/install.hpp"
#include "root_install.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kavuno::testing;

constexpr uid_t kNobody = 65534;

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
    write_file(target_ / "kavuno-install-folder", "marker");
    write_file(target_ / "kavuno_desktop", "#!/bin/sh\necho old\n");
    fs::permissions(target_ / "kavuno_desktop", fs::perms(0755));
    write_file(target_ / "version", "old");
    put_helper(target_);
  }

  // The new version as a release archive carries it.
  static std::vector<TarEntry> release() {
    TarEntry helper =
        tar_file("kavuno-desktop/libexec/kavuno-install-helper", read_file(kTestHelper), 0755);
    return {tar_dir("kavuno-desktop/"),
            tar_file("kavuno-desktop/kavuno-install-folder", "marker"),
            tar_file("kavuno-desktop/kavuno_desktop", "#!/bin/sh\necho new\n", 0755),
            tar_file("kavuno-desktop/version", "new"),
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
    auto entries = release();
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
      {"unsigned archive", release(), "",
       [](const std::string&) { return std::vector<std::string>{""}; },
       "Invalid encoding in minisign data"},
      {"signature by another key",
       release(),
       "version:0.2.0",
       {},
       "The signature was created with a different key than the one provided",
       other_key},
      {"signature of another archive",
       release(),
       "version:0.2.0",
       {},
       "The signature verification failed",
       KAVUNO_TEST_KEY,
       true},
      {"older version", release(), "version:0.1.0", {}, "not newer than the installed version"},
      {"equal version",
       release(),
       "timestamp:1\tversion:0.1.2",
       {},
       "not newer than the installed version 0.1.2"},
      {"equal version with a v", release(), "version:v0.1.2", {}, "not newer"},
      {"no version",
       release(),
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
      all.push_back({"a folder as an argument", release(), "version:0.2.0",
                     [args](const std::string&) { return args; }, "usage"});
    }
    all.push_back({"a folder as the signature", release(), "version:0.2.0",
                   [named](const std::string&) { return std::vector<std::string>{named.native()}; },
                   "Invalid symbol"});
    all.push_back({"a folder beside the signature", release(), "version:0.2.0",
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
  // Outside an install folder altogether: the build's own copy.
  r = run_program(kTestHelper, {signature}, archive);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("is not an install folder's helper"), std::string::npos) << r.err;
  EXPECT_EQ(tree_state(theirs.parent_path()), before);
  EXPECT_EQ(read_file(target_ / "version"), "old");
}

TEST_F(Helper, RemovesIncomingFoldersThatKilledHelpersLeft) {
  write_file(apps_ / ".kavuno-incoming-stale1" / "kavuno_desktop", "old");
  write_file(apps_ / ".kavuno-incoming-inuse1" / "kavuno_desktop", "new");
  write_file(apps_ / ".kavuno-incoming-users1" / "kavuno_desktop", "theirs");
  give_to_nobody(apps_ / ".kavuno-incoming-users1");
  int held = open((apps_ / ".kavuno-incoming-inuse1").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_SH), 0);
  const fs::path archive = write_archive(release(), "update.tar.gz");

  auto r = run_helper({minisign_sign(archive, "version:0.2.0")}, archive);
  close(held);
  ASSERT_EQ(r.status, 0) << r.err;

  EXPECT_EQ(read_file(target_ / "version"), "new");
  auto left = beside();
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".kavuno-incoming-inuse1", ".kavuno-incoming-users1",
                                            "kavuno-desktop"}));
}

}  // namespace
