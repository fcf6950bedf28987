// Fuzzes the release-manifest reader: the bounded JSON parser the update check uses, then the
// manifest decoder. Beyond not crashing: the bounded parser agrees with nlohmann's plain parser
// on every document within its bounds and refuses only those beyond them; a decoded manifest
// decodes the same from its own serialisation, and its version prints back to itself.
//
// Input: a response body.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "escape.hpp"
#include "plugins/updater/updater.hpp"

namespace {

using nlohmann::json;
using namespace kavuno::plugins::updater;

[[noreturn]] void fail(const char* what, std::string_view input, std::string_view detail) {
  fmt::print(stderr, "oracle: {}\n  input:  {}\n  detail: {}\n", what, escaped(input),
             escaped(detail));
  std::abort();
}

// Levels of arrays and objects, and values, the plain parser built (inputs are short, so
// recursion is fine here).
void measure(const json& j, int level, int& depth, std::size_t& values) {
  ++values;
  if (!j.is_structured()) return;
  depth = std::max(depth, level + 1);
  for (const auto& child : j) measure(child, level + 1, depth, values);
}

std::string summary(const ReleaseManifest& m) {
  std::string s = m.version.to_string() + " | " + (m.url ? m.url->href() : "-") + " | " +
                  m.signature.value_or("-") + " | " + m.notes.value_or("-") + " | " +
                  m.pub_date.value_or("-");
  if (m.platforms) {
    for (const auto& [key, p] : *m.platforms)
      s += " | " + key + " " + p.url.href() + " " + p.signature;
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto bounded = parse_json(input);
  json plain = json::parse(input, nullptr, false);
  int depth = 0;
  std::size_t values = 0;
  if (!plain.is_discarded()) measure(plain, 0, depth, values);
  bool within = !plain.is_discarded() && depth <= kMaxJsonDepth && values <= kMaxJsonValues;
  if (bounded.has_value() != within)
    fail(bounded ? "the bounded parser takes what it must refuse"
                 : "the bounded parser refuses a document within its bounds",
         input, bounded ? bounded->dump() : bounded.error());
  if (!bounded) {
    if (bounded.error().empty()) fail("an error without a message", input, "");
    return 0;
  }
  if (*bounded != plain)
    fail("the parsers disagree", input, bounded->dump() + " / " + plain.dump());

  auto manifest = decode_manifest(*bounded);
  if (!manifest) {
    if (manifest.error().text().empty()) fail("a decoding error without a message", input, "");
    return 0;
  }
  auto version = kavuno::base::parse_version(manifest->version.to_string());
  if (!version || !(*version == manifest->version))
    fail("the version does not print back to itself", input, manifest->version.to_string());
  // What the check's debug record prints, read again.
  std::string text = bounded->dump();
  auto reread = parse_json(text);
  if (!reread) fail("a serialised manifest does not parse", input, text);
  auto again = decode_manifest(*reread);
  if (!again || summary(*again) != summary(*manifest))
    fail("a serialised manifest decodes differently", input,
         summary(*manifest) + "  ->  " + (again ? summary(*again) : again.error().text()));
  return 0;
}
