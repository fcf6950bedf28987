// The host parser: domains, IPv4 and IPv6 addresses, opaque hosts.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/url.hpp"
#include "base/url_detail.hpp"

namespace kavuno::base {

using namespace url_detail;

// Copies `in` byte by byte, turning each "%" followed by two hex digits into the byte they spell;
// any other "%" is kept as it is. For example "a%2Eb" becomes "a.b" while "%zz" and a trailing
// "%4" stay unchanged, so the result is never longer than the input and the reserve covers it.
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    // The `i + 2 < in.size()` test keeps both hex digit reads inside the input.
    if (c == '%' && i + 2 < in.size() && is_ascii_hex_digit(in[i + 1]) &&
        is_ascii_hex_digit(in[i + 2])) {
      out.push_back(static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

namespace {

// Parses one IPv4 part; nullopt on failure. Values past 2^32 saturate, as no valid address has
// them.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view in) {
  // An empty part is not a number, which is how parse_ipv4 rejects addresses such as "1..2".
  if (in.empty()) return std::nullopt;
  int radix = 10;
  // "0x" or "0X" selects hex and a leading "0" with more after it selects octal: "0x1A" gives 26,
  // "017" gives 15, while "09" fails because 9 is not an octal digit.
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    in.remove_prefix(2);
    radix = 16;
  } else if (in.size() >= 2 && in[0] == '0') {
    in.remove_prefix(1);
    radix = 8;
  }
  // A bare "0x" prefix with no digits after it counts as the number 0.
  if (in.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : in) {
    int d;
    if (radix == 16) {
      if (!is_ascii_hex_digit(c)) return std::nullopt;
      d = hex_value(c);
    } else {
      if (!is_ascii_digit(c) || c - '0' >= radix) return std::nullopt;
      d = c - '0';
    }
    value = value * radix + d;
    // Capping at 2^40 keeps `value * radix` inside 64 bits for input of any length, while staying
    // above every value the range checks in parse_ipv4 accept, so an over-long part is still
    // rejected there.
    if (value > (std::uint64_t{1} << 40)) value = std::uint64_t{1} << 40;
  }
  return value;
}

// Decides whether a host goes to the IPv4 parser by looking at its last dot-separated part, after
// dropping one trailing dot: "example.0x10" and "a.1." qualify, "a.b" and "." do not.
bool ends_in_a_number(std::string_view in) {
  if (in.empty()) return false;
  std::string_view s = in;
  if (s.back() == '.') {
    s.remove_suffix(1);
    if (s.empty()) return false;  // the single part was empty
  }
  auto dot = s.rfind('.');
  std::string_view last = dot == std::string_view::npos ? s : s.substr(dot + 1);
  if (!last.empty()) {
    bool all_digits = true;
    for (char c : last) all_digits = all_digits && is_ascii_digit(c);
    // An all-digit last part counts even when it is too large for an address, so "1.99999999999"
    // goes on to parse_ipv4 and fails there instead of being kept as a domain.
    if (all_digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

// Splits on dots into at most four numbers; every number but the last must fit a byte and the last
// fills the remaining low bytes. For example "192.168.1" gives 192<<24 | 168<<16 | 1, and "0x7f.1"
// gives 0x7F000001.
std::expected<std::uint32_t, UrlError> parse_ipv4(std::string_view in) {
  std::array<std::uint64_t, 4> numbers{};
  std::size_t count = 0;
  if (!in.empty() && in.back() == '.') in.remove_suffix(1);
  // `in` here is never empty: the caller checked that it ends in a number.
  std::size_t start = 0;
  while (true) {
    auto dot = in.find('.', start);
    std::string_view part = in.substr(start, dot == std::string_view::npos ? in.npos : dot - start);
    // A fifth part fails before it is parsed, which also keeps writes inside the four-entry
    // `numbers` array.
    if (count == 4) return std::unexpected(UrlError::InvalidIpv4Address);
    auto n = parse_ipv4_number(part);
    if (!n) return std::unexpected(UrlError::InvalidIpv4Address);
    numbers[count++] = *n;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  for (std::size_t i = 0; i + 1 < count; ++i)
    if (numbers[i] > 255) return std::unexpected(UrlError::InvalidIpv4Address);
  // The last number must fit the 8 * (5 - count) bits left: 32 bits for a single number, 8 bits
  // when there are four.
  if (numbers[count - 1] >= (std::uint64_t{1} << (8 * (5 - count))))
    return std::unexpected(UrlError::InvalidIpv4Address);
  std::uint64_t ipv4 = numbers[count - 1];
  for (std::size_t i = 0; i + 1 < count; ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(ipv4);
}

std::string serialize_ipv4(std::uint32_t a) {
  std::string out;
  out.reserve(15);
  for (int i = 3; i >= 0; --i) {
    out += std::to_string((a >> (8 * i)) & 0xff);
    if (i) out.push_back('.');
  }
  return out;
}

// Parses the text between the brackets into eight 16-bit pieces. `compress` records the piece
// index just after a "::" and `piece` is the next piece to fill; at(i) yields -1 past the end, so
// every look at the next character is bounded.
std::expected<std::array<std::uint16_t, 8>, UrlError> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  const auto n = in.size();
  auto at = [&](std::size_t i) -> int { return i < n ? static_cast<unsigned char>(in[i]) : -1; };
  const auto fail = std::unexpected(UrlError::InvalidIpv6Address);
  // A leading colon is only allowed as the start of "::".
  if (at(p) == ':') {
    if (at(p + 1) != ':') return fail;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return fail;
    // A second "::" fails; otherwise the colon is consumed and `piece` moves past a piece that
    // stays zero.
    if (at(p) == ':') {
      if (compress != -1) return fail;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    // At most four hex digits make a piece; a fifth digit is left unread and then fails the checks
    // below, so "12345" is rejected.
    while (length < 4 && is_ascii_hex_digit(at(p))) {
      value = value * 16 + hex_value(at(p));
      ++p;
      ++length;
    }
    // A '.' after digits means an embedded IPv4 address: the pointer moves back to the start of
    // those digits and they are re-read as decimal.
    if (at(p) == '.') {
      if (length == 0) return fail;
      p -= length;
      // The IPv4 tail fills two pieces, so it must start no later than piece 6.
      if (piece > 6) return fail;
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4)
            ++p;
          else
            return fail;
        }
        if (!is_ascii_digit(at(p))) return fail;
        while (is_ascii_digit(at(p))) {
          int number = at(p) - '0';
          // A number may not have a leading zero: "01" fails when the second digit arrives after a
          // first digit of 0.
          if (ipv4_piece == -1)
            ipv4_piece = number;
          else if (ipv4_piece == 0)
            return fail;
          else
            ipv4_piece = ipv4_piece * 10 + number;
          if (ipv4_piece > 255) return fail;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      // Exactly four numbers are needed, and anything after them other than a '.' has already
      // failed above.
      if (numbers_seen != 4) return fail;
      break;
    } else if (at(p) == ':') {
      ++p;
      // A single trailing colon, as in "1:", fails.
      if (at(p) == -1) return fail;
    } else if (at(p) != -1) {
      return fail;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  // The pieces written after a "::" are moved to the end of the address, last first, leaving zeros
  // between: for "1::2", piece 2 holds 2 and `compress` is 2, so one swap moves it to piece 7,
  // giving 1:0:0:0:0:0:0:2.
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return fail;
  }
  return address;
}

// Writes the bracketed, lower-case form without leading zeros, replacing the first longest run of
// at least two zero pieces by "::"; since `best_len` starts at 1 and the comparison is strict, a
// single zero piece, or a later run of equal length, is never compressed.
std::string serialize_ipv6(const std::array<std::uint16_t, 8>& a) {
  // Compress the first longest run of two or more zero pieces.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  // `ignore0` skips the rest of the compressed run once "::" is written: [1,0,0,0,0,0,0,2] writes
  // "1:", then ":" for the run, skips pieces 2 to 6 and ends with "2", giving "[1::2]".
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    if (best == i) {
      // At index 0 the run needs both colons, as no earlier piece wrote one.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      int d = (a[i] >> shift) & 0xf;
      if (d || started || shift == 0) {
        out.push_back(kHex[d]);
        started = true;
      }
    }
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

// Rejects any forbidden host code point, then percent-encodes the C0 control set, which
// url_detail.hpp fills with the bytes below 0x20 and above 0x7E; an empty input gives an empty
// host.
std::expected<std::string, UrlError> parse_opaque_host(std::string_view in) {
  for (char c : in)
    if (is_forbidden_host_code_point(static_cast<unsigned char>(c)))
      return std::unexpected(UrlError::InvalidDomainCharacter);
  std::string out;
  out.reserve(in.size());
  append_percent_encoded(out, in, EncodeSet::C0Control);
  return out;
}

}  // namespace

// Picks the host kind in a fixed order: bracketed text is always IPv6, even when `is_opaque` is
// set; opaque hosts then skip decoding and IDNA, and only domains are percent-decoded, converted
// by domain_to_ascii and checked for an IPv4 ending.
std::expected<std::string, UrlError> parse_host(std::string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    // Both brackets must be present, so "[" alone and "[::1" fail.
    if (input.size() < 2 || input.back() != ']')
      return std::unexpected(UrlError::InvalidIpv6Address);
    auto a = parse_ipv6(input.substr(1, input.size() - 2));
    if (!a) return std::unexpected(a.error());
    return serialize_ipv6(*a);
  }
  if (is_opaque) return parse_opaque_host(input);
  // An empty domain fails, while an empty opaque host was accepted above.
  if (input.empty()) return std::unexpected(UrlError::EmptyHost);

  // Percent-decoding is only needed when there is a '%'; most hosts skip the copy.
  std::string decoded;
  std::string_view domain = input;
  // `decoded` is declared outside the branch because `domain` views it for the rest of the
  // function.
  if (input.find('%') != std::string_view::npos) {
    decoded = percent_decode(input);
    domain = decoded;
  }
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return ascii;
  // IPv4 detection runs on the ASCII result, and a host that ends in a number but is no valid
  // address, such as "1.2.3.4.5", fails instead of staying a domain.
  if (ends_in_a_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4) return std::unexpected(v4.error());
    return serialize_ipv4(*v4);
  }
  return ascii;
}

}  // namespace kavuno::base
