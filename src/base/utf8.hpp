// UTF-8 decoding that replaces ill-formed input with U+FFFD, one replacement per maximal subpart
// (the WHATWG Encoding Standard's decoder, and Unicode's recommended practice).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kavuno::base {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

struct Utf8Step {
  char32_t code_point;  // U+FFFD where the bytes are ill-formed
  std::size_t length;   // bytes consumed: the whole sequence, or its maximal subpart (at least 1)
  bool valid;
};

// Decodes the sequence that starts at s[i] (i < s.size()).
Utf8Step utf8_next(std::string_view s, std::size_t i);

bool is_valid_utf8(std::string_view s);

// `s` with every ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);

}  // namespace kavuno::base
