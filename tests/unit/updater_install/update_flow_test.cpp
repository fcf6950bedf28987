// The update task and the exit path, on real archives, real signatures and a local HTTPS server:
// the whole road from the check to the replaced bundle.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/semver.hpp"
#include "lib/pending_update.hpp"
#include "lib/update_task.hpp"
#include "plugins/updater/updater.hpp"
#include "support/files.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"
#include "support/minisign.hpp"

namespace {

namespace fs = std::filesystem;
namespace log = kavuno::base::log;
using kavuno::plugins::updater::Update;
using kavuno::plugins::updater::Updater;
using kavuno::plugins::updater::UpdaterConfig;
using kavuno::testing::read_file;
using kavuno::testing::run;
using kavuno_desktop_lib::PendingUpdate;

std::string sh_quoted(const fs::path& p) { return "'" + p.native() + "'"; }

// Copies the string's bytes into the byte vector that PendingUpdate's slot holds.
std::vector<std::byte> bytes(const std::string& s) {
  auto span = kavuno::testing::bytes_of(s);
  return {span.begin(), span.end()};
}

// Installs the program as `cmake --install` does; the install folder.
fs::path cmake_install(const fs::path& prefix) {
  EXPECT_EQ(run("cmake --install " + sh_quoted(KAVUNO_BINARY_DIR) + " --prefix " +
                sh_quoted(prefix) + " >/dev/null"),
            0);
  return prefix / "kavuno-desktop";
}

// A minisign key, and a release 0.2.0 of the program made by scripts/release from an install
// folder, shared by every test here (making it takes a few seconds).
struct Published {
  // Makes a key pair without a password (-W), overwriting any old one (-f). It then installs a
  // copy of the program, marks it 0.2.0 with a VERSION file, and publishes it. Release::still_old
  // relies on fresh installs having no VERSION file.
  Published() {
    EXPECT_EQ(run("minisign -G -W -f -p " + sh_quoted(dir.path() / "key.pub") + " -s " +
                  sh_quoted(key()) + " >/dev/null"),
              0);
    folder = cmake_install(dir.path() / "release");
    kavuno::testing::write_file(folder / "VERSION", "0.2.0");
    // This archive is published for a fixed URL; tests that download from the local server call
    // release again with the server's URL.
    archive = release("https://download.kavuno.example/update.tar.gz", dir.path() / "out");
  }
  fs::path key() const { return dir.path() / "key.sec"; }

  // Runs scripts/release; the archive it made in `out`.
  fs::path release(const std::string& url, const fs::path& out) const {
    EXPECT_EQ(run(sh_quoted(fs::path(KAVUNO_SOURCE_DIR) / "scripts" / "release") + " " +
                  sh_quoted(folder) + " 0.2.0 " + sh_quoted(url) + " " + sh_quoted(key()) + " " +
                  sh_quoted(out) + " >/dev/null"),
              0);
    return out / "kavuno-desktop-0.2.0.tar.gz";
  }

  // A function-local static is built on first use, once per test binary, and shared read-only by
  // every test here.
  static const Published& get() {
    static const Published published;
    return published;
  }

  kavuno::testing::TempDir dir;
  fs::path folder;
  fs::path archive;
};

// The program installed in its own folder, and the published release of it.
class Release {
 public:
  // Each Release gets a fresh install in its own temporary folder but points at the one shared
  // archive.
  Release() : target(cmake_install(dir.path() / "apps")), archive(Published::get().archive) {}

  // The minisign signature file of `file`, as the manifest carries it (base64).
  std::string sign(const fs::path& file, const std::string& trusted) const {
    // Writes the signature into this release's folder, replacing any earlier one, and returns it
    // base64-encoded.
    EXPECT_EQ(
        run("minisign -S -s " + sh_quoted(Published::get().key()) + " -m " + sh_quoted(file) +
            " -x " + sh_quoted(dir.path() / "sig") + " -t " + sh_quoted(trusted) + " >/dev/null"),
        0);
    return kavuno::testing::b64(read_file(dir.path() / "sig"));
  }
  std::string pubkey() const {
    // The whole public key file, base64-encoded, is the form the pubkey setting takes in these
    // tests.
    return kavuno::testing::b64(read_file(Published::get().dir.path() / "key.pub"));
  }

  bool still_old() const {
    // Old means the binary is present and there is no VERSION file, since only the published
    // release carries one.
    return fs::exists(target / "kavuno_desktop") && !fs::exists(target / "VERSION");
  }
  bool is_new() const {
    // New needs three things: the release's VERSION, the release's exact binary bytes, and the
    // install-folder marker file.
    return read_file(target / "VERSION") == "0.2.0" &&
           read_file(target / "kavuno_desktop") ==
               read_file(Published::get().folder / "kavuno_desktop") &&
           fs::exists(target / "kavuno-install-folder");
  }

  kavuno::testing::TempDir dir;
  fs::path target;
  fs::path archive;
};

// Keeps one target's records as "<line> <message>" and checks that each comes from the library's
// module and file, so the expected strings pin both the recorded line and the text.
std::vector<std::string> messages(kavuno::testing::LogCapture& capture, std::string_view target) {
  std::vector<std::string> out;
  for (const auto& r : capture.records()) {
    if (r.target != target) continue;
    EXPECT_EQ(r.module_path, "kavuno_desktop_lib");
    EXPECT_EQ(r.file, "src/lib");
    out.push_back(std::to_string(r.line) + " " + r.message);
  }
  return out;
}

// The endpoint and the download host: a local HTTPS server, trusted through SSL_CERT_FILE.
class UpdateTask : public kavuno::testing::TrustedTlsSuite {
 protected:
  void SetUp() override {
    // The manifest route answers with manifest_status_ and has a body only at 200, so the 204 and
    // 404 cases carry no content. The download route serves served_ as it stands when the request
    // arrives.
    server_.routes().Get("/desktop/stable.json", [this](const auto&, auto& res) {
      res.status = manifest_status_;
      if (manifest_status_ == 200) res.set_content(manifest_.dump(), "application/json");
    });
    server_.routes().Get("/download/update.tar.gz", [this](const auto&, auto& res) {
      res.set_content(served_, "application/octet-stream");
    });
    server_.start();
  }

  // A manifest announcing `version` for this platform, with `signature`.
  void announce(const std::string& version, const std::string& signature) {
    // The platform key is linux-<arch>-app for the host's architecture, so the manifest matches
    // whatever machine runs the test.
    std::string key = "linux-" + std::string(kavuno::plugins::updater::host_arch()) + "-app";
    manifest_ = {
        {"version", version},
        {"pub_date", "2024-05-01T10:00:00Z"},
        {"platforms",
         {{key, {{"url", server_.url("/download/update.tar.gz")}, {"signature", signature}}}}}};
  }

  // Each run builds a fresh updater at version 0.1.2 whose executable sits inside the release's
  // install folder, then runs the fetch task; results are read from logs and from the folder.
  void run_task() {
    auto config = UpdaterConfig::from_json(
        {{"endpoints", {server_.url("/desktop/stable.json")}}, {"pubkey", release_.pubkey()}});
    // An ASSERT inside this void helper returns only from run_task; the calling test goes on.
    ASSERT_TRUE(config.has_value()) << config.error().text();
    kavuno_desktop_lib::fetch_update_with(Updater::create(
        *config, *kavuno::base::parse_version("0.1.2"), release_.target / "kavuno_desktop"));
  }

  kavuno::testing::Server server_{cert_};
  Release release_;
  nlohmann::json manifest_;
  int manifest_status_ = 200;
  std::string served_;
};

TEST_F(UpdateTask, ChecksDownloadsVerifiesAndInstallsTheNewRelease) {
  // What an update endpoint serves, as scripts/release makes it.
  const fs::path out = release_.dir.path() / "out";
  // The release is rebuilt with the server's download URL, so the manifest that scripts/release
  // writes points at this server.
  served_ = read_file(Published::get().release(server_.url("/download/update.tar.gz"), out));
  manifest_ = nlohmann::json::parse(read_file(out / "stable.json"));
  kavuno::testing::LogCapture capture;
  run_task();

  EXPECT_EQ(messages(capture, "kavuno_desktop_lib"),
            (std::vector<std::string>{"366 새 판 0.2.0 받는 중(지금 0.1.2)"}));
  EXPECT_TRUE(release_.is_new());
  // The archive is fetched exactly once.
  EXPECT_EQ(server_.hits("/download/update.tar.gz"), 1u);
}

TEST_F(UpdateTask, EachFailureEndsTheTaskWithOneRecord) {
  const std::string good = read_file(release_.archive);
  const std::string signature = release_.sign(release_.archive, "version:0.2.0");
  // An archive signed by the same key but reaching outside its folder.
  const fs::path hostile = release_.dir.path() / "hostile.tar.gz";
  kavuno::testing::write_file(release_.dir.path() / "escaped", "x");
  // --transform puts a ../ path in front of the single entry's name, so it would land outside the
  // update folder when extracted.
  EXPECT_EQ(run("tar -cf - -C " + sh_quoted(release_.dir.path()) +
                " --absolute-names --transform 's,^,Kavuno/../,' escaped | gzip -c > " +
                sh_quoted(hostile)),
            0);
  fs::remove(release_.dir.path() / "escaped");
  // The hostile archive is signed with the real key, so verification passes and the refusal has to
  // come from the install step.
  const std::string hostile_signature = release_.sign(hostile, "version:0.2.0");

  struct Case {
    const char* name;
    int status;
    std::string version;
    std::string signature;
    std::string served;
    std::vector<std::string> records;  // after "line "
  };
  // The cases are ordered by how far the task gets. "not newer" and 204 stop at the check and log
  // nothing. The others fail at the check, at verification, and at install, and each logs exactly
  // its failure.
  const std::vector<Case> cases = {
      {"not newer", 200, "0.1.2", signature, good, {}},
      {"no content", 204, "0.2.0", signature, good, {}},
      {"endpoint fails",
       404,
       "0.2.0",
       signature,
       good,
       {"362 업데이트 확인 실패: Could not fetch a valid release JSON from the remote"}},
      {"tampered archive",
       200,
       "0.2.0",
       signature,
       good + "x",
       {"366 새 판 0.2.0 받는 중(지금 0.1.2)",
        "374 업데이트 받기 실패: The signature verification failed"}},
      {"install refused",
       200,
       "0.2.0",
       hostile_signature,
       read_file(hostile),
       {"366 새 판 0.2.0 받는 중(지금 0.1.2)",
        "384 업데이트 설치 실패: archive entry `Kavuno/../escaped` lies outside the update "
        "folder"}},
  };
  // All cases share one server and one install folder, and each ends by checking still_old, so no
  // case may leave a change behind for the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    manifest_status_ = c.status;
    served_ = c.served;
    announce(c.version, c.signature);
    kavuno::testing::LogCapture capture;
    run_task();
    EXPECT_EQ(messages(capture, "kavuno_desktop_lib"), c.records);
    EXPECT_TRUE(release_.still_old());
  }
}

// The exit path: the slot is taken once, verified, then installed.
class ExitPath : public ::testing::Test {
 protected:
  // Only the fields that verification and installation read are filled; the rest keep their
  // defaults.
  Update update_for(const std::string& signature) const {
    Update u;
    u.version = "0.2.0";
    u.current_version = "0.1.2";
    u.signature = signature;
    u.config.pubkey = release_.pubkey();
    u.install_target = release_.target;
    return u;
  }
  void store(PendingUpdate& pending, std::string archive, const std::string& signature) {
    // Fills the slot under the lock, replacing any earlier pair.
    auto guard = pending.lock();
    guard.slot() = PendingUpdate::Pair{update_for(signature), bytes(archive)};
  }
  bool slot_empty(PendingUpdate& pending) { return !pending.lock().slot().has_value(); }

  Release release_;
};

TEST_F(ExitPath, EmptySlotDoesNothing) {
  PendingUpdate pending;
  kavuno::testing::LogCapture capture;
  kavuno_desktop_lib::install_pending_update(pending);
  // Not a single record, from any target.
  EXPECT_TRUE(capture.records().empty());
  EXPECT_TRUE(release_.still_old());
}

TEST_F(ExitPath, InstallsAVerifiedUpdateAndEmptiesTheSlot) {
  PendingUpdate pending;
  store(pending, read_file(release_.archive), release_.sign(release_.archive, "version:0.2.0"));
  kavuno::testing::LogCapture capture;
  kavuno_desktop_lib::install_pending_update(pending);
  // A successful install at exit logs nothing from the library.
  EXPECT_TRUE(messages(capture, "kavuno_desktop_lib").empty());
  EXPECT_TRUE(release_.is_new());
  EXPECT_TRUE(slot_empty(pending));
}

TEST_F(ExitPath, BadSignatureInstallsNothingAndEmptiesTheSlot) {
  PendingUpdate pending;
  // The archive bytes change after signing, so the signature no longer matches them.
  store(pending, read_file(release_.archive) + "tampered",
        release_.sign(release_.archive, "version:0.2.0"));
  kavuno::testing::LogCapture capture;
  kavuno_desktop_lib::install_pending_update(pending);
  EXPECT_EQ(
      messages(capture, "kavuno_desktop_lib"),
      (std::vector<std::string>{"483 업데이트 설치 실패: The signature verification failed"}));
  EXPECT_TRUE(release_.still_old());
  // The slot is emptied on a failed verification too.
  EXPECT_TRUE(slot_empty(pending));
}

TEST_F(ExitPath, BrokenLockInstallsNothing) {
  PendingUpdate pending;
  store(pending, read_file(release_.archive), release_.sign(release_.archive, "version:0.2.0"));
  try {
    // Throwing while the guard is alive marks the lock broken as the guard unwinds, which the next
    // line confirms.
    auto guard = pending.lock();
    throw std::runtime_error("a holder ends with a fatal error");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(pending.lock().broken());
  kavuno::testing::LogCapture capture;
  kavuno_desktop_lib::install_pending_update(pending);
  // With a broken lock, install_pending_update neither installs nor logs.
  EXPECT_TRUE(capture.records().empty());
  EXPECT_TRUE(release_.still_old());
}

}  // namespace
