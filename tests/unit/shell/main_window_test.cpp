// The marker script's filling: string-literal escaping and the five values.
#include <gtest/gtest.h>

#include "lib/main_window.hpp"

namespace kavuno_desktop_lib {
namespace {

TEST(JsStringLiteral, EscapesExactlyTheListedCharacters) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"https://app.kavuno.example", R"("https://app.kavuno.example")"},
      {"mac-band", R"("mac-band")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {"it's", R"("it's")"},  // single quote unchanged
      {"\t\r\n", R"("\t\r\n")"},
      {std::string("a\0b", 3), R"("a\0b")"},
      {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},                           // other controls
      {"\u00ad\u200b\ufeff", R"("\u{ad}\u{200b}\u{feff}")"},                // format characters
      {"\u00a0\u2028\u2029\u3000", R"("\u{a0}\u{2028}\u{2029}\u{3000}")"},  // separators
      {"\ue000\U000F0000", R"("\u{e000}\u{f0000}")"},                       // private use
      {"\u0378", R"("\u{378}")"},                                           // unassigned
      {"로미네 é 😀 ~", "\"로미네 é 😀 ~\""},  // printable, space included
  };
  for (const auto& [value, literal] : cases) EXPECT_EQ(js_string_literal(value), literal) << value;
}

// The four values fill {0} to {3}, and the last argument fills {4}. Text that was substituted is
// never scanned again, so the "{1}" inside value 0 and the "{0}" filling {4} stay literal. {5} and
// {x} have no value and are left unchanged.
TEST(MarkerScript, FillsPlaceholdersInOnePass) {
  std::string filled =
      fill_marker_script("a={0};b={1};c={2};d={3};{4};{5}{x}", {"\"{1}\"", "B", "C", "D"}, "{0}");
  EXPECT_EQ(filled, "a=\"{1}\";b=B;c=C;d=D;{0};{5}{x}");
}

TEST(MarkerScript, CarriesTheFiveValues) {
  // The default port 443 is dropped when the web origin is written out. startUrl is that origin
  // plus "/dashboard".
  auto origin = kavuno::base::parse_url("https://app.kavuno.example:443");
  ASSERT_TRUE(origin);
  // false selects "mac-band" and true selects "windows-overlay".
  std::string script = marker_script(*origin, false);
  EXPECT_NE(script.find(R"(var assetOrigin = "kavuno://localhost";)"), std::string::npos);
  EXPECT_NE(script.find(R"(var webOrigin = "https://app.kavuno.example";)"), std::string::npos);
  EXPECT_NE(script.find(R"(var startUrl = "https://app.kavuno.example/dashboard";)"),
            std::string::npos);
  EXPECT_NE(script.find(R"(var bandMode = "mac-band";)"), std::string::npos);
  EXPECT_NE(script.find(title_band_script()), std::string::npos);  // verbatim
  // No placeholder is left over once {4} is filled with the title-band script.
  EXPECT_EQ(script.find("{4}"), std::string::npos);

  auto local = kavuno::base::parse_url("http://127.0.0.1:18702/");
  std::string overlay = marker_script(*local, true);
  // A non-default port is kept, and the trailing "/" of the parsed URL is left out of the origin.
  EXPECT_NE(overlay.find(R"(var webOrigin = "http://127.0.0.1:18702";)"), std::string::npos);
  EXPECT_NE(overlay.find(R"(var bandMode = "windows-overlay";)"), std::string::npos);
}

}  // namespace
}  // namespace kavuno_desktop_lib
