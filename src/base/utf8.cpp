/*
 * utf8_next decodes one sequence from its lead byte, narrowing the first continuation byte's range
 * so overlong forms, surrogates and values above U+10FFFF fail; is_valid_utf8 and utf8_lossy walk
 * a string by its step lengths, so each ill-formed subpart yields one U+FFFD.
 */
#include "base/utf8.hpp"

namespace kavuno::base {

Utf8Step utf8_next(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1, true};
  std::size_t need;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xbf;
  if (b >= 0xc2 && b <= 0xdf) {
    need = 1;
    cp = b & 0x1f;
  } else if (b >= 0xe0 && b <= 0xef) {
    need = 2;
    cp = b & 0x0f;
    // E0 needs A0 or more and ED at most 9F: E0 80 would be overlong, ED A0 a surrogate.
    if (b == 0xe0) lo = 0xa0;
    if (b == 0xed) hi = 0x9f;
  } else if (b >= 0xf0 && b <= 0xf4) {
    need = 3;
    cp = b & 0x07;
    if (b == 0xf0) lo = 0x90;
    if (b == 0xf4) hi = 0x8f;
  } else {
    return {kReplacementCharacter, 1, false};
  }
  std::size_t j = i + 1;
  for (std::size_t k = 0; k < need; ++k, ++j) {
    // The bytes read so far are the maximal subpart; the one that breaks it starts the next step.
    if (j >= s.size()) return {kReplacementCharacter, j - i, false};
    const auto c = static_cast<unsigned char>(s[j]);
    // For E0 80, c = 0x80 is below lo = 0xA0, so this returns length 1 and the next step starts at
    // the 80.
    if (c < lo || c > hi) return {kReplacementCharacter, j - i, false};
    lo = 0x80;
    hi = 0xbf;
    cp = (cp << 6) | (c & 0x3f);
  }
  return {cp, need + 1, true};
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Step step = utf8_next(s, i);
    if (!step.valid) return false;
    i += step.length;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Step step = utf8_next(s, i);
    if (step.valid)
      out.append(s.substr(i, step.length));
    else
      out += kReplacement;
    i += step.length;
  }
  return out;
}

}  // namespace kavuno::base
