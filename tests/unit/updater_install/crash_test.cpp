// Kills an install with SIGKILL right before each call that changes the disk (a preloaded shim
// counts them), then checks what is left: the install folder whole, old or new, or the old one
// whole beside it under the previous-version name; and that the next install still works and
// removes what the killed one left.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive_fixture.hpp"
#include "plugins/updater/install.hpp"
#include "root_install.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kavuno::testing;

// 0: every disk change is killed before; N: of the data writes, every N-th.
#ifdef KAVUNO_CRASH_WRITE_SAMPLE
constexpr long kWriteSample = KAVUNO_CRASH_WRITE_SAMPLE;
#else
constexpr long kWriteSample = 0;
#endif

// Relative path -> file content, or "<folder>".
using Tree = std::map<std::string, std::string>;

// Both carry the helper, which installs the next version from the folder it lies in; where no
// helper runs, a small file stands in for it.
Tree old_tree(bool real_helper) {
  return {{"kavuno-install-folder", "marker"},
          {"kavuno_desktop", "#!/bin/sh\necho old\n"},
          {"version", "old"},
          {"lib", "<folder>"},
          {"lib/a", "old a"},
          {"lib/b", "old b"},
          {"libexec", "<folder>"},
          {"libexec/kavuno-install-helper",
           real_helper ? read_file(kTestHelper) : "#!/bin/sh\nexit 1\n"}};
}
Tree new_tree(bool real_helper) {
  return {{"kavuno-install-folder", "marker"},
          {"kavuno_desktop", "#!/bin/sh\necho new\n"},
          {"version", "new"},
          {"lib", "<folder>"},
          {"lib/a", "new a"},
          {"lib/c", "new c"},
          {"libexec", "<folder>"},
          {"libexec/kavuno-install-helper",
           real_helper ? read_file(kTestHelper) : "#!/bin/sh\nexit 2\n"}};
}

Tree read_tree(const fs::path& root) {
  Tree t;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    std::string rel = fs::relative(it->path(), root).native();
    t[rel] = it->is_directory() ? "<folder>" : read_file(it->path());
  }
  return t;
}

void write_tree(const fs::path& root, const Tree& tree) {
  fs::create_directories(root);
  for (const auto& [rel, content] : tree) {
    if (content == "<folder>") {
      fs::create_directories(root / rel);
    } else {
      write_file(root / rel, content);
    }
  }
  fs::permissions(root / "kavuno_desktop", fs::perms(0755));
  fs::permissions(root / "libexec" / "kavuno-install-helper", fs::perms(0755));
}

std::vector<std::byte> archive_of(const Tree& tree) {
  std::vector<TarEntry> entries = {tar_dir("kavuno-desktop/")};
  for (const auto& [rel, content] : tree) {
    if (content == "<folder>") {
      entries.push_back(tar_dir("kavuno-desktop/" + rel + "/"));
    } else {
      const bool program = rel == "kavuno_desktop" || rel.starts_with("libexec/");
      entries.push_back(tar_file("kavuno-desktop/" + rel, content, program ? 0755 : 0644));
    }
  }
  return make_tgz(entries);
}

// Which disk changes to kill before, of those a run made (one call a line of `trace`). Every one,
// unless this build samples: then every change but the data writes, which stand for each other
// in the middle of a file, and a spread sample of those.
std::vector<long> kill_points(const std::string& trace) {
  std::vector<long> points;
  std::istringstream lines(trace);
  long writes = 0;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    long n = 0;
    std::string call;
    words >> n >> call;
    const bool data = call == "write" || call == "pwrite" || call == "pwrite64" || call == "writev";
    if (kWriteSample == 0 || !data || writes++ % kWriteSample == 0) points.push_back(n);
  }
  return points;
}

struct Scenario {
  const char* name;
  bool helper;       // the privileged helper, run as root; else the install itself
  bool no_exchange;  // the filesystem refuses the exchange: the move fallback
};

class Crash : public ::testing::TestWithParam<Scenario> {
 protected:
  void SetUp() override {
    apps_ = root_.path() / "apps";
    tmp_ = root_.path() / "tmp";
    target_ = apps_ / "kavuno-desktop";
    archive_ = root_.path() / "update.tar.gz";
    old_ = old_tree(GetParam().helper);
    new_ = new_tree(GetParam().helper);
    auto bytes = archive_of(new_);
    write_file(archive_, std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (GetParam().helper) signature_ = minisign_sign(archive_, "version:0.2.0");
  }

  void reset() {
    fs::remove_all(apps_);
    fs::remove_all(tmp_);
    fs::create_directories(tmp_);
    write_tree(target_, old_);
  }

  // Runs the step under the shim, with these of its settings; the exit status, or 128 + the
  // signal.
  int run(std::vector<std::string> settings) {
    const Scenario& s = GetParam();
    settings.push_back("TMPDIR=" + tmp_.native());
    if (s.no_exchange) settings.push_back("KAVUNO_NO_EXCHANGE=1");
    // As pkexec runs it: from the install folder, the archive on its standard input.
    auto r = s.helper ? run_program(target_ / "libexec" / "kavuno-install-helper", {signature_},
                                    archive_, with_shim(settings))
                      : run_program(KAVUNO_CRASH_DRIVER, {target_.native(), archive_.native()}, {},
                                    with_shim(settings));
    return r.status;
  }

  // "old", "new", "previous version" (the target gone, the old folder whole beside it), or a
  // description of what is broken.
  std::string outcome() const {
    const fs::path beside = apps_ / "kavuno-desktop (previous version)";
    if (!fs::exists(fs::symlink_status(target_)))
      return read_tree(beside) == old_ ? "previous version" : "broken: no install folder";
    Tree t = read_tree(target_);
    if (t == old_) return "old";
    if (t != new_) return "broken: a mixed install folder";
    if (GetParam().helper) {
      for (const auto& e : fs::recursive_directory_iterator(target_)) {
        struct stat st {};
        lstat(e.path().c_str(), &st);
        if (st.st_uid != 0 || (!S_ISLNK(st.st_mode) && (st.st_mode & 022) != 0))
          return "broken: " + e.path().native() + " is not root's alone";
      }
    }
    return "new";
  }

  // Names in `dir` that an install left and that are not the install folder.
  std::vector<std::string> leftovers(const fs::path& dir) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path() != target_) out.push_back(e.path().filename().native());
    }
    return out;
  }

  TempDir root_;
  fs::path apps_, tmp_, target_, archive_;
  Tree old_, new_;
  std::string signature_;
};

TEST_P(Crash, EveryKillLeavesAWholeProgram) {
  reset();
  const fs::path trace = root_.path() / "trace";
  ASSERT_EQ(run({"KAVUNO_KILL_TRACE=" + trace.native()}), 0);
  ASSERT_EQ(outcome(), "new");
  const std::vector<long> points = kill_points(read_file(trace));
  ASSERT_FALSE(points.empty());

  std::map<std::string, int> table;
  for (long k : points) {
    SCOPED_TRACE("killed before disk change " + std::to_string(k));
    reset();
    EXPECT_EQ(run({"KAVUNO_KILL_AT=" + std::to_string(k)}), 128 + SIGKILL) << "not killed";
    const std::string what = outcome();
    EXPECT_EQ(what.rfind("broken", 0), std::string::npos) << what;
    if (what.starts_with("broken")) continue;
    const fs::path beside = apps_ / "kavuno-desktop (previous version)";
    std::string row = what;
    if (what != "previous version" && fs::exists(beside)) {
      EXPECT_EQ(read_tree(beside), old_);
      row += ", the old folder whole beside it";
    }
    if (leftovers(apps_).size() > (fs::exists(beside) ? 1u : 0u) || !leftovers(tmp_).empty())
      row += ", staging left for the next install";
    ++table[row];
    if (what == "previous version") continue;  // nothing left to run: the user has the copy

    // The next install works and removes what the killed one left in its staging places.
    fs::remove_all(apps_ / "kavuno-desktop (previous version)");
    ASSERT_EQ(run({}), 0);
    EXPECT_EQ(outcome(), "new");
    EXPECT_EQ(leftovers(apps_), std::vector<std::string>{});
    if (!GetParam().helper) {
      EXPECT_EQ(leftovers(tmp_), std::vector<std::string>{});
    }
  }

  std::cout << GetParam().name << ": " << points.size() << " kill points";
  for (const auto& [what, n] : table) std::cout << "; " << what << ": " << n;
  std::cout << "\n";
}

INSTANTIATE_TEST_SUITE_P(Install, Crash,
                         ::testing::Values(Scenario{"swap", false, false},
                                           Scenario{"move", false, true},
                                           Scenario{"helper_swap", true, false},
                                           Scenario{"helper_move", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
