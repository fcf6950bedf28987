// The privileged helper, run here as root directly: what it hands over to root, and what it
// refuses to touch.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plugins/updater/install_folder.hpp"
#include "support/files.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kavuno::testing;

constexpr uid_t kNobody = 65534;

std::string quoted(const fs::path& p) { return "'" + p.native() + "'"; }

class Helper : public ::testing::Test {
 public:  // the cases' set-up steps reach in
  void SetUp() override {
    apps_ = root_.path() / "apps";
    target_ = apps_ / "kavuno-desktop";
    updated_ = root_.path() / "staging" / "kavuno-updated-abcdef";
    backup_ = apps_ / "kavuno-desktop (previous version)";
    write_program(target_, "old");
    write_program(updated_, "new");
  }

  static void write_program(const fs::path& at, const std::string& version) {
    write_file(at / "kavuno-install-folder", "marker");
    write_file(at / "kavuno_desktop", "#!/bin/sh\n");
    fs::permissions(at / "kavuno_desktop", fs::perms(0755));
    write_file(at / "version", version);
  }

  // The unpacked folder as its user left it: theirs, some of it writable by others.
  void hand_to_nobody() {
    fs::create_directories(updated_ / "shared");
    write_file(updated_ / "shared" / "open", "o");
    fs::permissions(updated_ / "shared", fs::perms(0777));
    fs::permissions(updated_ / "shared" / "open", fs::perms(0666));
    ASSERT_EQ(chmod((updated_ / "kavuno_desktop").c_str(), 04777), 0);
    fs::create_symlink("version", updated_ / "link");
    ASSERT_EQ(lchown(updated_.c_str(), kNobody, kNobody), 0);
    for (const auto& e : fs::recursive_directory_iterator(updated_))
      ASSERT_EQ(lchown(e.path().c_str(), kNobody, kNobody), 0);
  }

  int run_helper() {
    return run(quoted(KAVUNO_HELPER_BINARY) + " " + quoted(updated_) + " " + quoted(target_) + " " +
               quoted(backup_) + " 2>/dev/null");
  }

  std::vector<std::string> apps() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(apps_)) out.push_back(e.path().filename());
    return out;
  }

  TempDir root_;
  fs::path apps_, target_, updated_, backup_;
};

TEST_F(Helper, HandsTheNewFolderToRootAndSwapsItIn) {
  hand_to_nobody();
  ASSERT_EQ(run_helper(), 0);

  EXPECT_EQ(read_file(target_ / "version"), "new");
  EXPECT_FALSE(fs::exists(updated_));
  EXPECT_EQ(apps(), std::vector<std::string>{"kavuno-desktop"});  // the old folder is gone
  struct stat st {};
  for (const auto& e : fs::recursive_directory_iterator(target_)) {
    ASSERT_EQ(lstat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << e.path();
    EXPECT_EQ(st.st_gid, 0u) << e.path();
    if (!S_ISLNK(st.st_mode)) {
      EXPECT_EQ(st.st_mode & 07022, 0u) << e.path();
    }
  }
  ASSERT_EQ(lstat(target_.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(fs::read_symlink(target_ / "link"), "version");
}

TEST_F(Helper, RefusesAndChangesNothing) {
  struct Case {
    const char* name;
    std::function<void(Helper&)> prepare;
    bool updated_kept;  // refused before taking the new folder over
  };
  const std::vector<Case> cases = {
      {"target without the marker",
       [](Helper& h) { fs::remove(h.target_ / "kavuno-install-folder"); }, true},
      {"new folder without the program",
       [](Helper& h) { fs::remove(h.updated_ / "kavuno_desktop"); }, false},
      {"new folder is a link",
       [](Helper& h) {
         fs::rename(h.updated_, h.root_.path() / "real");
         fs::create_directory_symlink(h.root_.path() / "real", h.updated_);
       },
       true},
      {"new folder holds somebody else's file",
       [](Helper& h) {
         h.hand_to_nobody();
         write_file(h.updated_ / "theirs", "secret");
         fs::permissions(h.updated_ / "theirs", fs::perms(0600));  // root's, as /etc/shadow
       },
       false},
      {"backup elsewhere",
       [](Helper& h) { h.backup_ = h.root_.path() / "kavuno-desktop (previous version)"; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_.path() / "real");
    fs::remove_all(updated_.parent_path());
    fs::remove_all(apps_);
    backup_ = apps_ / "kavuno-desktop (previous version)";
    write_program(target_, "old");
    write_program(updated_, "new");
    c.prepare(*this);

    EXPECT_EQ(run_helper(), 1);
    EXPECT_EQ(read_file(target_ / "version"), "old");
    EXPECT_EQ(apps(), std::vector<std::string>{"kavuno-desktop"});
    EXPECT_EQ(fs::exists(updated_), c.updated_kept);
  }
}

TEST_F(Helper, RemovesIncomingFoldersThatKilledHelpersLeft) {
  write_file(apps_ / ".kavuno-incoming-stale01" / "kavuno_desktop", "old");
  write_file(apps_ / ".kavuno-incoming-inuse01" / "kavuno_desktop", "new");
  int held = open((apps_ / ".kavuno-incoming-inuse01").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_SH), 0);

  ASSERT_EQ(run_helper(), 0);
  close(held);

  EXPECT_EQ(read_file(target_ / "version"), "new");
  auto left = apps();
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".kavuno-incoming-inuse01", "kavuno-desktop"}));
}

}  // namespace
