// The macOS privileged command texts, byte for byte.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "plugins/updater/install.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kavuno::plugins::updater::install_detail;

// This is the script osascript runs. It calls renamex_np on its two arguments with flag 2 and
// returns "swapped" or "failed". The exact length pins the text, so any added or lost byte shows
// up here first.
TEST(BundleSwapScript, IsTheFourLineProgram) {
  EXPECT_EQ(kBundleSwapScript.size(), 119u);
  EXPECT_EQ(kBundleSwapScript,
            "function run(argv) {\n"
            "  ObjC.import(\"stdio\");\n"
            "  return $.renamex_np(argv[0], argv[1], 2) === 0 ? \"swapped\" : \"failed\";\n"
            "}");
}

// shell_quote wraps the whole input in single quotes and writes each quote inside as '\'' (close,
// escaped quote, reopen); e.g. it's becomes 'it'\''s'. Nothing else is special inside single
// quotes for sh, so $(), backticks, double quotes and backslashes pass unchanged. Bytes that are
// not valid UTF-8 are replaced before quoting, as the later cases spell out.
TEST(ShellQuote, QuotesUtf8Lossily) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", "''"},
      {"/Applications/Kavuno.app", "'/Applications/Kavuno.app'"},
      {"it's", "'it'\\''s'"},
      {"''", "''\\'''\\'''"},
      {"$(rm -rf /) `x` \"y\" \\", "'$(rm -rf /) `x` \"y\" \\'"},
      {"\xEC\x97\x85 \xF0\x9F\x98\x80", "'\xEC\x97\x85 \xF0\x9F\x98\x80'"},
      // Invalid bytes: each maximal invalid prefix becomes one U+FFFD.
      {"a\xFF"
       "b",
       "'a\xEF\xBF\xBD"
       "b'"},
      {"\xE2\x82", "'\xEF\xBF\xBD'"},
      {"\xE2\x82"
       "A",
       "'\xEF\xBF\xBD"
       "A'"},
      {"\xC0\xAF", "'\xEF\xBF\xBD\xEF\xBF\xBD'"},
      {"\xED\xA0\x80", "'\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD'"},
      {"\xF4\x90\x80\x80", "'\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD'"},
  };
  // Streaming c.in names the input whose output differed.
  for (const auto& c : cases) EXPECT_EQ(shell_quote(c.in), c.out) << c.in;
}

// Only backslash and double quote get a backslash; single quotes pass as they are. For example,
// a\b"c'd becomes "a\\b\"c'd" inside its quotes.
TEST(AppleScriptString, EscapesBackslashAndQuote) {
  EXPECT_EQ(applescript_string(""), "\"\"");
  EXPECT_EQ(applescript_string("a\\b\"c'd"), "\"a\\\\b\\\"c'd\"");
  EXPECT_EQ(applescript_string("'\\''"), "\"'\\\\''\"");
}

const fs::path kUpdated = "/tmp/kavuno-updated-abc123";
// The target holds both a single and a double quote, so the command tests check both escapings in
// one path.
const fs::path kTarget = "/Applications/Kavuno's \"Beta\".app";
const fs::path kBackup = "/tmp/kavuno-current-xyz789/current_app";

// The command first tries the swap through osascript. On "swapped", the updated path now holds the
// old app and is deleted. On "failed", it falls back to two moves: the target goes to the backup,
// then the update goes into place, and the backup is moved back if that second move fails. Any
// other result, including no output, exits 1.
TEST(MacosPrivilegedCommand, ByteForByte) {
  EXPECT_EQ(macos_privileged_command(kUpdated, kTarget, kBackup),
            R"--(result=$(/usr/bin/osascript -l JavaScript -e 'function run(argv) {
  ObjC.import("stdio");
  return $.renamex_np(argv[0], argv[1], 2) === 0 ? "swapped" : "failed";
}' '/tmp/kavuno-updated-abc123' '/Applications/Kavuno'\''s "Beta".app' 2>/dev/null); if [ "$result" = swapped ]; then rm -rf -- '/tmp/kavuno-updated-abc123'; elif [ "$result" = failed ]; then mv -f -- '/Applications/Kavuno'\''s "Beta".app' '/tmp/kavuno-current-xyz789/current_app' || exit 1; if mv -f -- '/tmp/kavuno-updated-abc123' '/Applications/Kavuno'\''s "Beta".app'; then rm -rf -- '/tmp/kavuno-current-xyz789/current_app'; else mv -f -- '/tmp/kavuno-current-xyz789/current_app' '/Applications/Kavuno'\''s "Beta".app'; exit 1; fi; else exit 1; fi)--");
}

// The same shell text wrapped as an AppleScript string for do shell script with administrator
// privileges. Each backslash and double quote is escaped once more, so '\'' becomes '\\'' and
// "$result" becomes \"$result\".
TEST(MacosPrivilegedCommand, AppleScriptByteForByte) {
  EXPECT_EQ(macos_privileged_applescript(kUpdated, kTarget, kBackup),
            R"--(do shell script "result=$(/usr/bin/osascript -l JavaScript -e 'function run(argv) {
  ObjC.import(\"stdio\");
  return $.renamex_np(argv[0], argv[1], 2) === 0 ? \"swapped\" : \"failed\";
}' '/tmp/kavuno-updated-abc123' '/Applications/Kavuno'\\''s \"Beta\".app' 2>/dev/null); if [ \"$result\" = swapped ]; then rm -rf -- '/tmp/kavuno-updated-abc123'; elif [ \"$result\" = failed ]; then mv -f -- '/Applications/Kavuno'\\''s \"Beta\".app' '/tmp/kavuno-current-xyz789/current_app' || exit 1; if mv -f -- '/tmp/kavuno-updated-abc123' '/Applications/Kavuno'\\''s \"Beta\".app'; then rm -rf -- '/tmp/kavuno-current-xyz789/current_app'; else mv -f -- '/tmp/kavuno-current-xyz789/current_app' '/Applications/Kavuno'\\''s \"Beta\".app'; exit 1; fi; else exit 1; fi" with administrator privileges)--");
}

TEST(PreviousVersionName, KeepsTheExtension) {
  using kavuno::plugins::updater::install_folder::previous_version_name;
  // The suffix goes in front of the last extension only: a name ending in -1.2.tar keeps 1.2 in
  // its stem. A name with no dot just gets the suffix.
  EXPECT_EQ(previous_version_name("/Applications/Kavuno.app"), "Kavuno (previous version).app");
  EXPECT_EQ(previous_version_name("/opt/kavuno"), "kavuno (previous version)");
  EXPECT_EQ(previous_version_name("/opt/kavuno-1.2.tar"), "kavuno-1.2 (previous version).tar");
}

}  // namespace
