// The privileged install end to end: the program installed by `cmake --install` into a folder of
// root's, a release published by scripts/release, and the updater run as a user who may not
// change that folder, through pkexec to the helper in the install folder.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "root_install.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kavuno::testing;

std::string sh(const fs::path& p) { return "'" + p.native() + "'"; }

fs::path cmake_install(const fs::path& prefix) {
  EXPECT_EQ(
      run("cmake --install " + sh(KAVUNO_BINARY_DIR) + " --prefix " + sh(prefix) + " >/dev/null"),
      0);
  return prefix / "kavuno-desktop";
}

class PrivilegedUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::permissions(root_.path(), fs::perms(0755));
    folder_ = cmake_install(root_.path() / "opt");
    put_helper(folder_);  // the same helper, with the tests' key compiled in
    // Release 0.2.0: the same program, marked so that it can be told apart.
    release_ = cmake_install(root_.path() / "release");
    put_helper(release_);
    write_file(release_ / "VERSION", "0.2.0");
    const fs::path out = root_.path() / "out";
    ASSERT_EQ(run(sh(fs::path(KAVUNO_SOURCE_DIR) / "scripts" / "release") + " " + sh(release_) +
                  " 0.2.0 https://download.kavuno.example/u.tar.gz " + sh(KAVUNO_TEST_KEY) + " " +
                  sh(out) + " >/dev/null"),
              0);
    archive_ = out / "kavuno-desktop-0.2.0.tar.gz";
    signature_ = out / "signature";
    ASSERT_EQ(run("base64 -w0 " + sh(archive_.native() + ".minisig") + " > " + sh(signature_)), 0);
    tmp_ = root_.path() / "tmp";
    fs::create_directories(tmp_);
    fs::permissions(tmp_, fs::perms(01777));
  }

  std::vector<std::string> driver_args() const {
    return {folder_.native(), archive_.native(), signature_.native(), KAVUNO_TEST_PUBKEY, "0.2.0"};
  }

  void expect_installed() const {
    EXPECT_EQ(read_file(folder_ / "VERSION"), "0.2.0");
    for (const auto& e : fs::recursive_directory_iterator(release_)) {
      const fs::path rel = fs::relative(e.path(), release_);
      struct stat st {};
      ASSERT_EQ(lstat((folder_ / rel).c_str(), &st), 0) << rel;
      EXPECT_EQ(st.st_uid, 0u) << rel;
      if (!S_ISLNK(st.st_mode)) {
        EXPECT_EQ(st.st_mode & 07022, 0u) << rel;
      }
      if (S_ISREG(st.st_mode)) {
        EXPECT_EQ(read_file(folder_ / rel), read_file(e.path())) << rel;
      }
    }
    std::vector<std::string> beside;
    for (const auto& e : fs::directory_iterator(folder_.parent_path()))
      beside.push_back(e.path().filename());
    EXPECT_EQ(beside, std::vector<std::string>{"kavuno-desktop"});
  }

  TempDir root_;
  fs::path folder_, release_, archive_, signature_, tmp_;
};

TEST_F(PrivilegedUpdate, ThroughPkexecAsAUserWhoMayNotChangeTheFolder) {
  // polkitd needs a system bus, which CI does not run: the test starts both itself, in a mount
  // namespace of its own so that the machine's /run and polkit files stay as they are.
  if (run("unshare -m --propagation private true 2>/dev/null") != 0)
    GTEST_SKIP() << "no mount namespace here for a private system bus";
  std::vector<std::string> args = {
      "-m",
      "--propagation",
      "private",
      (fs::path(KAVUNO_SOURCE_DIR) / "tests/unit/updater_install/pkexec_run.sh").native(),
      (folder_ / "com.kavuno.desktop.policy").native(),
      (root_.path() / "polkit").native(),
      KAVUNO_INSTALL_DRIVER};
  for (const auto& a : driver_args()) args.push_back(a);
  auto r = run_program("/usr/bin/unshare", args, {}, {"TMPDIR=" + tmp_.native()});
  if (r.status == 77) GTEST_SKIP() << "pkexec cannot run here: " << r.err;
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "ok\n");
  expect_installed();
}

TEST_F(PrivilegedUpdate, ThroughTheHelperRunAsRoot) {
  auto args = driver_args();
  args.push_back("-");
  auto r =
      run_program(KAVUNO_INSTALL_DRIVER, args, {}, {"TMPDIR=" + tmp_.native(), "DENY_EXCHANGE=1"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "ok\n");
  expect_installed();
}

TEST_F(PrivilegedUpdate, PolicyNamesTheHelperAndSaysWhatThePromptIsFor) {
  const std::string policy = read_file(folder_ / "com.kavuno.desktop.policy");
  EXPECT_NE(policy.find("<annotate key=\"org.freedesktop.policykit.exec.path\">" +
                        (folder_ / "libexec" / "kavuno-install-helper").native() + "</annotate>"),
            std::string::npos)
      << policy;
  EXPECT_NE(policy.find("<message>An update of Kavuno desktop is being installed."),
            std::string::npos);
  EXPECT_NE(policy.find("<message xml:lang=\"ko\">"), std::string::npos);
  EXPECT_EQ(run("xmllint --noout " + sh(folder_ / "com.kavuno.desktop.policy") +
                " 2>/dev/null || "
                "! command -v xmllint >/dev/null"),
            0);
}

}  // namespace
