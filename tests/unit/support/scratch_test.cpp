// Scratch folders a killed test left are swept by a later test process; nothing that may still
// be in use, or is not a scratch folder of the user's, is.
#include "support/scratch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "support/files.hpp"

namespace kavuno::testing {
namespace {

namespace fs = std::filesystem;

TEST(Scratch, SweepRemovesOnlyIdleFoldersOfEndedProcesses) {
  TempDir parent;
  const std::string dead = std::to_string(ended_pid());
  const std::string self = std::to_string(::getpid());
  const auto old = SCRATCH_IDLE + std::chrono::minutes(1);
  const auto recent = SCRATCH_IDLE - std::chrono::minutes(1);
  TempDir target;  // what a link points at
  write_file(target.path() / "file", "theirs");
  ASSERT_TRUE(age(target.path(), old));

  struct Case {
    std::string name;
    std::chrono::seconds idle;
    bool swept;
    bool kept_on_purpose = false;
    bool link = false;
  };
  const Case cases[] = {
      {"kavuno-test-" + dead + "-aB3xYz", old, true},
      {"kavuno-e2e-" + dead + "-Q1w2E3", old, true},
      // A process that ended a moment ago may have handed its folder to another.
      {"kavuno-test-" + dead + "-fresh1", recent, false},
      {"kavuno-test-" + self + "-mine00", old, false},
      // pid 1 always runs; another user's process counts as running too.
      {"kavuno-e2e-1-init00", old, false},
      {"kavuno-e2e-" + dead + "-kept00", old, false, true},
      {"kavuno-test-" + dead + "-link00", old, false, false, true},
      // Not the tests' names.
      {"kavuno-test-XyZ123", old, false},
      {"kavuno-test-" + dead + "-toolong", old, false},
      {"kavuno-test--" + dead + "-abcdef", old, false},
      {"other-" + dead + "-abcdef", old, false},
  };
  for (const auto& c : cases) {
    const fs::path path = parent.path() / c.name;
    if (c.link) {
      fs::create_directory_symlink(target.path(), path);
    } else {
      write_file(path / "inner" / "file", "left");
      if (c.kept_on_purpose) keep_scratch_folder(path);
    }
    ASSERT_TRUE(age(path, c.idle));
  }

  sweep_scratch_folders(parent.path(), SCRATCH_IDLE);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fs::exists(fs::symlink_status(parent.path() / c.name)), !c.swept);
  }
  EXPECT_EQ(read_file(target.path() / "file"), "theirs");
}

TEST(Scratch, FoldersAreNamedByTheirProcess) {
  TempDir dir;
  EXPECT_EQ(dir.path().parent_path(), fs::temp_directory_path());
  const std::string name = dir.path().filename();
  EXPECT_TRUE(name.starts_with("kavuno-test-" + std::to_string(::getpid()) + "-")) << name;
  EXPECT_TRUE(fs::is_directory(dir.path()));
}

}  // namespace
}  // namespace kavuno::testing
