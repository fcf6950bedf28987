/*
 * Parses and orders semantic versions. parse_version runs a one-pass Parser whose cursor moves
 * through major, minor and patch, then an optional '-' pre-release and '+' build list, and rejects
 * any leftover byte. Each helper reports failure by storing a message through fail() and returning
 * false, and run() wraps that message. to_string prints the fields back in the same grammar.
 * precedence orders by the numbers and pre-release only; compare breaks its ties with the build
 * list, so only versions with identical fields compare equal.
 */
#include "base/semver.hpp"

#include <algorithm>
#include <charconv>
#include <cstddef>

#include <fmt/format.h>

namespace kavuno::base {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view s) { return std::ranges::all_of(s, is_digit); }

// Reads the input left to right; every error names the input and the byte offset.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  std::expected<Version, VersionError> run() {
    if (text_.empty()) return fail(0, "empty text");
    Version v;
    // The || chain stops at the first failing step. That step has already written error_, so run()
    // only wraps it.
    if (!number("major", v.major) || !dot("major") || !number("minor", v.minor) || !dot("minor") ||
        !number("patch", v.patch)) {
      return std::unexpected(VersionError{error_});
    }
    if (pos_ < text_.size() && text_[pos_] == '-') {
      ++pos_;
      if (!identifiers("pre-release", true, v.pre)) return std::unexpected(VersionError{error_});
    }
    // Tested after the pre-release, so "1.2.3+b" skips the pre-release branch and "1.2.3-a+b"
    // reaches here with pos_ on '+'.
    if (pos_ < text_.size() && text_[pos_] == '+') {
      ++pos_;
      if (!identifiers("build metadata", false, v.build))
        return std::unexpected(VersionError{error_});
    }
    // Any byte left over is an error; for example "1.2.3x" fails at byte 5.
    if (pos_ < text_.size()) {
      return fail(pos_, fmt::format("unexpected character {} after the {}", quoted(text_[pos_]),
                                    !v.build.empty() ? "build metadata"
                                    : !v.pre.empty() ? "pre-release"
                                                     : "patch version"));
    }
    return v;
  }

 private:
  // fmt's debug format prints the character quoted and escaped, so control bytes stay readable in
  // the message.
  static std::string quoted(char c) { return fmt::format("{:?}", c); }

  std::unexpected<VersionError> fail(std::size_t at, std::string_view what) {
    // For example "1.x.3" yields: expected the minor version, found 'x' at byte 2.
    error_ = fmt::format("invalid version {:?}: {} at byte {}", text_, what, at);
    return std::unexpected(VersionError{error_});
  }

  bool number(std::string_view name, std::uint64_t& out) {
    std::size_t start = pos_;
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    std::string_view digits = text_.substr(start, pos_ - start);
    if (digits.empty()) {
      if (pos_ < text_.size()) {
        fail(start, fmt::format("expected the {} version, found {}", name, quoted(text_[pos_])));
      } else {
        fail(start, fmt::format("expected the {} version, found the end", name));
      }
      return false;
    }
    // A lone "0" is accepted, but "01" fails at the number's first byte.
    if (digits.size() > 1 && digits[0] == '0') {
      fail(start, fmt::format("the {} version has a leading zero", name));
      return false;
    }
    // The slice holds only digits, so the only failure is overflow, as with "18446744073709551616"
    // (2^64).
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    if (ec != std::errc{} || end != digits.data() + digits.size()) {
      fail(start, fmt::format("the {} version is too large", name));
      return false;
    }
    return true;
  }

  bool dot(std::string_view after) {
    if (pos_ < text_.size() && text_[pos_] == '.') {
      ++pos_;
      return true;
    }
    if (pos_ < text_.size()) {
      fail(pos_,
           fmt::format("expected '.' after the {} version, found {}", after, quoted(text_[pos_])));
    } else {
      fail(pos_, fmt::format("expected '.' after the {} version, found the end", after));
    }
    return false;
  }

  // Dot-separated identifiers up to '+' (pre-release only) or the end.
  bool identifiers(std::string_view name, bool pre, std::vector<std::string>& out) {
    while (true) {
      std::size_t start = pos_;
      while (pos_ < text_.size() && is_identifier_char(text_[pos_])) ++pos_;
      std::string_view id = text_.substr(start, pos_ - start);
      // An empty identifier either stops on a byte outside the identifier set ("1.2.3-é" names
      // that byte) or on '.', '+' or the end ("1.2.3-" reports an empty identifier at byte 6).
      if (id.empty()) {
        if (pos_ < text_.size() && text_[pos_] != '.' && text_[pos_] != '+') {
          fail(pos_, fmt::format("invalid character {} in the {}", quoted(text_[pos_]), name));
        } else {
          fail(start, fmt::format("empty identifier in the {}", name));
        }
        return false;
      }
      // The leading-zero rule applies only to pre-release numbers; build metadata may hold "001".
      if (pre && id.size() > 1 && id[0] == '0' && all_digits(id)) {
        fail(start,
             fmt::format("numeric identifier \"{}\" in the {} has a leading zero", id, name));
        return false;
      }
      out.emplace_back(id);
      if (pos_ < text_.size() && text_[pos_] == '.') {
        ++pos_;
        continue;
      }
      // Only the pre-release may stop at '+'. In build metadata, a second '+' is an invalid
      // character.
      if (pos_ == text_.size() || (pre && text_[pos_] == '+')) return true;
      fail(pos_, fmt::format("invalid character {} in the {}", quoted(text_[pos_]), name));
      return false;
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::string error_;  // set by fail()
};

std::strong_ordering compare_numbers(std::uint64_t a, std::uint64_t b) { return a <=> b; }

// Compares two all-digit texts by value, whatever their length.
std::strong_ordering compare_digit_values(std::string_view a, std::string_view b) {
  auto strip = [](std::string_view s) {
    std::size_t i = s.find_first_not_of('0');
    // An all-zero text strips to empty, so "000" and "0" have equal value.
    return i == std::string_view::npos ? std::string_view{} : s.substr(i);
  };
  std::string_view x = strip(a);
  std::string_view y = strip(b);
  // Without leading zeros, a longer digit string is larger ("10" > "9"). At equal length, byte
  // order matches numeric order.
  if (auto c = x.size() <=> y.size(); c != 0) return c;
  return x.compare(y) <=> 0;
}

std::strong_ordering compare_bytes(std::string_view a, std::string_view b) {
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_pre_identifier(std::string_view a, std::string_view b) {
  bool an = all_digits(a);
  bool bn = all_digits(b);
  if (an && bn) return compare_digit_values(a, b);
  // A numeric identifier ranks below any alphanumeric one, so "1" < "a".
  if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
  return compare_bytes(a, b);
}

// Build identifiers may carry leading zeros; at equal value more zeros rank higher so that
// distinct texts never compare equal.
std::strong_ordering compare_build_identifier(std::string_view a, std::string_view b) {
  bool an = all_digits(a);
  bool bn = all_digits(b);
  if (an && bn) {
    if (auto c = compare_digit_values(a, b); c != 0) return c;
    // At equal value the longer text ranks higher, so "1" < "01".
    return a.size() <=> b.size();
  }
  if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
  return compare_bytes(a, b);
}

template <class Cmp>
std::strong_ordering compare_lists(const std::vector<std::string>& a,
                                   const std::vector<std::string>& b, Cmp cmp) {
  std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (auto c = cmp(a[i], b[i]); c != 0) return c;
  }
  // When one list is a prefix of the other, the shorter list ranks lower, so "alpha" < "alpha.1".
  return a.size() <=> b.size();
}

}  // namespace

std::string Version::to_string() const {
  std::string out = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre.empty()) out += fmt::format("-{}", fmt::join(pre, "."));
  if (!build.empty()) out += fmt::format("+{}", fmt::join(build, "."));
  return out;
}

std::expected<Version, VersionError> parse_version(std::string_view text) {
  return Parser(text).run();
}

// Build metadata plays no part here, so "1.0.0+a" and "1.0.0+b" have equal precedence.
std::strong_ordering precedence(const Version& a, const Version& b) {
  if (auto c = compare_numbers(a.major, b.major); c != 0) return c;
  if (auto c = compare_numbers(a.minor, b.minor); c != 0) return c;
  if (auto c = compare_numbers(a.patch, b.patch); c != 0) return c;
  // A release ranks above its pre-releases.
  if (a.pre.empty() != b.pre.empty()) {
    // For example "1.0.0-rc.1" < "1.0.0".
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  return compare_lists(a.pre, b.pre, compare_pre_identifier);
}

std::strong_ordering compare(const Version& a, const Version& b) {
  if (auto c = precedence(a, b); c != 0) return c;
  // No build metadata ranks below any; the list comparison gives that since [] < [x].
  return compare_lists(a.build, b.build, compare_build_identifier);
}

}  // namespace kavuno::base
