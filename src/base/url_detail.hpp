// Shared pieces of the URL parser: percent-encode sets and small character helpers.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace kavuno::base::url_detail {

enum class EncodeSet : std::uint8_t {
  C0Control,
  Fragment,
  Query,
  SpecialQuery,
  Path,
  Userinfo,
};

// One bit per set for every byte; non-ASCII bytes are in every set.
inline constexpr std::array<std::uint8_t, 256> kEncodeTable = [] {
  std::array<std::uint8_t, 256> t{};
  auto add = [&t](EncodeSet s, std::string_view chars) {
    for (char c : chars) t[static_cast<unsigned char>(c)] |= 1u << static_cast<int>(s);
  };
  constexpr int kSets = 6;
  for (int b = 0; b < 256; ++b) {
    if (b < 0x20 || b > 0x7e) t[b] = (1u << kSets) - 1;
  }
  // Each set includes the ones before it in this chain.
  add(EncodeSet::Fragment, " \"<>`");
  for (auto s : {EncodeSet::Query, EncodeSet::SpecialQuery, EncodeSet::Path, EncodeSet::Userinfo})
    add(s, " \"#<>");
  add(EncodeSet::SpecialQuery, "'");
  for (auto s : {EncodeSet::Path, EncodeSet::Userinfo}) add(s, "?^`{}");
  add(EncodeSet::Userinfo, "/:;=@[\\]|");
  return t;
}();

inline bool in_set(unsigned char b, EncodeSet s) {
  return (kEncodeTable[b] >> static_cast<int>(s)) & 1u;
}

inline void append_percent_encoded_byte(std::string& out, unsigned char b) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const char encoded[3] = {'%', kHex[b >> 4], kHex[b & 0xf]};
  out.append(encoded, 3);
}

// Appends `in`, percent-encoding every byte in `set`. `in` is UTF-8, so encoding byte by byte is
// the same as UTF-8 percent-encoding each code point. Runs of bytes that stay as they are go in
// with one append.
inline void append_percent_encoded(std::string& out, std::string_view in, EncodeSet set) {
  const unsigned bit = 1u << static_cast<int>(set);
  const std::size_t n = in.size();
  std::size_t i = 0;
  while (i < n) {
    std::size_t run = i;
    while (run < n && !(kEncodeTable[static_cast<unsigned char>(in[run])] & bit)) ++run;
    out.append(in.data() + i, run - i);
    if (run == n) break;
    append_percent_encoded_byte(out, static_cast<unsigned char>(in[run]));
    i = run + 1;
  }
}

inline bool is_ascii_alpha(int c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
inline bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }
inline bool is_ascii_hex_digit(int c) {
  return is_ascii_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
}
inline bool is_ascii_alnum(int c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
inline int hex_value(int c) {
  if (is_ascii_digit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}

// Bit 0: forbidden host code point; bit 1: forbidden domain code point.
inline constexpr std::array<std::uint8_t, 256> kHostTable = [] {
  std::array<std::uint8_t, 256> t{};
  constexpr char kHostForbidden[] = "\0\t\n\r #/:<>?@[\\]^|";
  for (unsigned char c : std::string_view(kHostForbidden, sizeof kHostForbidden - 1)) t[c] = 3;
  for (int c = 0; c <= 0x1f; ++c) t[c] |= 2;
  t['%'] |= 2;
  t[0x7f] |= 2;
  return t;
}();

inline bool is_forbidden_host_code_point(unsigned char c) { return kHostTable[c] & 1; }

inline bool is_forbidden_domain_code_point(unsigned char c) { return kHostTable[c] & 2; }

}  // namespace kavuno::base::url_detail
