// WHATWG URL Pattern Standard.
//
// Matching: a component without custom regexp groups (the usual case: fixed text, ":name", "*")
// runs on a small backtracking matcher built straight from the part list; it follows the
// ECMAScript semantics of the regular expression the standard generates, never recurses per input
// character and stops after a fixed step budget. A component with custom regexp groups runs on
// std::regex (ECMAScript grammar) after the group's text is checked against the stricter rules of
// the "u"/"v" flags.
#include "base/url_pattern.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <regex>
#include <type_traits>

namespace kavuno::base {
namespace url_pattern_detail {

// Used only by is_valid_name_code_point, and only for code points at or above 0x80.
bool is_id_start(char32_t cp);
bool is_id_continue(char32_t cp);

namespace {

template <class T>
using Result = std::expected<T, UrlPatternError>;

// Builds the error side of any Result<T>; the std::unexpected converts to whichever Result the
// caller returns.
std::unexpected<UrlPatternError> fail(std::string message) {
  return std::unexpected(UrlPatternError{std::move(message)});
}

// ---------------------------------------------------------------------------------------------
// UTF-8

struct Decoded {
  char32_t cp;
  std::size_t length;
};

// Decodes the code point at byte `i`, which must lie inside `s`, taking its length from the lead
// byte. A stray continuation byte, a truncated sequence or a bad continuation byte yields U+FFFD
// with length 1, so callers always advance. For "é" (C3 A9) the length is 2 and the value is (0x03
// << 6) | 0x29 = 0xE9.
Decoded decode_utf8(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (len == 0 || i + len > s.size()) return {0xFFFD, 1};
  // 0x7F >> len keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
  // for four.
  char32_t cp = b0 & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, len};
}

bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_hex(char32_t c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Group names follow identifier rules: '$', '_' and ASCII letters anywhere, ASCII digits and the
// joiners U+200C and U+200D only after the first code point, and other non-ASCII code points by
// is_id_start or is_id_continue.
bool is_valid_name_code_point(char32_t cp, bool first) {
  if (cp == '$' || cp == '_' || is_ascii_alpha(cp)) return true;
  if (first) return cp >= 0x80 && is_id_start(cp);
  if (is_ascii_digit(cp) || cp == 0x200C || cp == 0x200D) return true;
  return cp >= 0x80 && is_id_continue(cp);
}

// Checked by is_special_scheme, and matched one by one against a compiled protocol component by
// protocol_component_matches_special_scheme.
constexpr std::array<std::string_view, 6> kSpecialSchemes = {"ftp",   "file", "http",
                                                             "https", "ws",   "wss"};

bool is_special_scheme(std::string_view s) {
  return std::find(kSpecialSchemes.begin(), kSpecialSchemes.end(), s) != kSpecialSchemes.end();
}

// ---------------------------------------------------------------------------------------------
// Tokenizer

enum class TokenType {
  Open,
  Close,
  Regexp,
  Name,
  Char,
  EscapedChar,
  // '+' and '?'; '*' has its own type because it can be a wildcard as well as a modifier.
  OtherModifier,
  Asterisk,
  End,
  // Produced only under the lenient policy, in place of a strict-mode failure.
  InvalidChar,
};

struct Token {
  TokenType type;
  std::size_t index;  // byte offset in the input
  // The token text: the name without ':' for Name, the body without parentheses for Regexp, the
  // code point after the backslash for EscapedChar.
  std::string value;
};

// Strict makes the first error fail tokenizing; Lenient records an InvalidChar token and goes on,
// so the constructor string parser can read any input.
enum class TokenizePolicy { Strict, Lenient };

// Walks the input one code point at a time: `index_` is where the current token starts, `cp_` and
// `next_index_` hold the code point just decoded and the byte after it, and each add moves
// `index_` to where the next token starts.
class Tokenizer {
 public:
  Tokenizer(std::string_view input, TokenizePolicy policy) : input_(input), policy_(policy) {}

  // Every byte ends up in some token, and an End token at the input's length is always appended,
  // so later stages stop on it instead of checking bounds.
  Result<std::vector<Token>> run() {
    while (index_ < input_.size()) {
      seek_and_get_next(index_);
      if (cp_ == '*') {
        add_default(TokenType::Asterisk);
        continue;
      }
      if (cp_ == '+' || cp_ == '?') {
        add_default(TokenType::OtherModifier);
        continue;
      }
      if (cp_ == '\\') {
        // A backslash with nothing after it is an error; leniently it becomes an InvalidChar token
        // holding just the backslash.
        if (next_index_ == input_.size()) {
          if (!error(next_index_, index_)) return fail("a pattern ends with a lone '\\'");
          continue;
        }
        // The EscapedChar token's value is the escaped code point alone, and the token ends after
        // it.
        const std::size_t escaped_index = next_index_;
        get_next();
        add_with_default_length(TokenType::EscapedChar, next_index_, escaped_index);
        continue;
      }
      if (cp_ == '{') {
        add_default(TokenType::Open);
        continue;
      }
      if (cp_ == '}') {
        add_default(TokenType::Close);
        continue;
      }
      if (cp_ == ':') {
        // Reads the longest run of valid name code points after ':': for ":id/x" the name is "id"
        // and the next token starts at '/'.
        std::size_t name_position = next_index_;
        const std::size_t name_start = name_position;
        while (name_position < input_.size()) {
          seek_and_get_next(name_position);
          if (!is_valid_name_code_point(cp_, name_position == name_start)) break;
          name_position = next_index_;
        }
        // No valid code point followed the ':'; leniently the ':' alone becomes an InvalidChar
        // token.
        if (name_position <= name_start) {
          if (!error(name_start, index_)) return fail(at("a ':' without a group name"));
          continue;
        }
        add_with_default_length(TokenType::Name, name_position, name_start);
        continue;
      }
      if (cp_ == '(') {
        if (!regexp()) return fail(at("an invalid regexp group"));
        continue;
      }
      add_default(TokenType::Char);
    }
    add_with_default_length(TokenType::End, index_, index_);
    return std::move(tokens_);
  }

 private:
  // Reports `index_`, the start of the token being read.
  std::string at(std::string_view what) const {
    return std::string(what) + " at index " + std::to_string(index_);
  }

  // Returns false on a strict-policy error.
  bool regexp() {
    // Scans a "(...)" group whose '(' is in `cp_`, tracking nesting in `depth`. Non-ASCII code
    // points, a '?' right after the opening parenthesis, a backslash at the end and a nested '('
    // not followed by '?' are errors, as are an unclosed or empty group. On success the Regexp
    // token holds the text between the outer parentheses, e.g. "\d+" for "(\d+)".
    std::size_t depth = 1;
    std::size_t position = next_index_;
    const std::size_t start = position;
    const std::size_t size = input_.size();
    while (position < size) {
      seek_and_get_next(position);
      if (cp_ >= 0x80) return error(start, index_);
      // Only the group's first code point is checked, so "(?:a)" fails while "(a(?:b))" is
      // allowed.
      if (position == start && cp_ == '?') return error(start, index_);
      if (cp_ == '\\') {
        // `position` is the backslash's own offset here, so this catches a backslash as the last
        // byte.
        if (position == size - 1) return error(start, index_);
        // The escaped code point is only checked for being ASCII, so an escaped ')' or '(' never
        // changes `depth`.
        get_next();
        if (cp_ >= 0x80) return error(start, index_);
        position = next_index_;
        continue;
      }
      if (cp_ == ')') {
        if (--depth == 0) {
          position = next_index_;
          break;
        }
      } else if (cp_ == '(') {
        ++depth;
        if (position == size - 1) return error(start, index_);
        // Peeks at the code point after a nested '(' and restores `next_index_`, so that '?' is
        // read again as ordinary text on the next pass.
        const std::size_t temporary = next_index_;
        get_next();
        if (cp_ != '?') return error(start, index_);
        next_index_ = temporary;
      }
      position = next_index_;
    }
    if (depth != 0) return error(start, index_);
    // `position` is one past the closing ')', so one byte is subtracted for it: for "(ab)" at
    // offset 0, start is 1, position is 4 and the value is "ab".
    const std::size_t length = position - start - 1;
    if (length == 0) return error(start, index_);
    // The token's index is the '(' while the next token starts after the ')'.
    add(TokenType::Regexp, position, start, length);
    return true;
  }

  void get_next() {
    const Decoded d = decode_utf8(input_, next_index_);
    cp_ = d.cp;
    next_index_ += d.length;
  }
  void seek_and_get_next(std::size_t index) {
    next_index_ = index;
    get_next();
  }
  // Records a token starting at `index_` whose value is the given byte range, then moves `index_`
  // to `next_position`.
  void add(TokenType type, std::size_t next_position, std::size_t value_position,
           std::size_t value_length) {
    tokens_.push_back({type, index_, std::string(input_.substr(value_position, value_length))});
    index_ = next_position;
  }
  void add_with_default_length(TokenType type, std::size_t next_position,
                               std::size_t value_position) {
    add(type, next_position, value_position, next_position - value_position);
  }
  void add_default(TokenType type) { add_with_default_length(type, next_index_, index_); }
  // Under the strict policy returns false so the caller fails; otherwise emits an InvalidChar
  // token for the byte range and returns true.
  bool error(std::size_t next_position, std::size_t value_position) {
    if (policy_ == TokenizePolicy::Strict) return false;
    add_with_default_length(TokenType::InvalidChar, next_position, value_position);
    return true;
  }

  std::string_view input_;
  TokenizePolicy policy_;
  std::vector<Token> tokens_;
  std::size_t index_ = 0;
  std::size_t next_index_ = 0;
  char32_t cp_ = 0;
};

Result<std::vector<Token>> tokenize(std::string_view input, TokenizePolicy policy) {
  return Tokenizer(input, policy).run();
}

// ---------------------------------------------------------------------------------------------
// Parts and the pattern parser

enum class PartType { FixedText, Regexp, SegmentWildcard, FullWildcard };
enum class Modifier { None, Optional, ZeroOrMore, OneOrMore };

// value is the encoded text for FixedText, the regexp source for Regexp and empty for both
// wildcards. Unnamed groups get decimal names from the parser, which cannot clash with custom
// names since those never start with a digit.
struct Part {
  PartType type;
  std::string value;
  Modifier modifier = Modifier::None;
  std::string name;
  std::string prefix;
  std::string suffix;
};

// The delimiter is the code point a segment wildcard stops at; the prefix is the code point the
// parser folds into a following group as its prefix.
struct Options {
  std::string delimiter;  // "" or one ASCII code point
  std::string prefix;     // "" or one ASCII code point
  bool ignore_case = false;
};

// The default options have neither, so in the part-list matcher a segment wildcard there is not
// stopped by any code point.
const Options kDefaultOptions{"", "", false};
const Options kHostnameOptions{".", "", false};
const Options kPathnameOptions{"/", "/", false};

using EncodingCallback = Result<std::string> (*)(std::string_view);

constexpr std::string_view kFullWildcardRegexp = ".*";

// Backslash-escapes each regexp syntax character, so "a.b" becomes "a\.b"; used for fixed text,
// prefixes, suffixes and the delimiter.
std::string escape_regexp_string(std::string_view input) {
  std::string result;
  for (char c : input) {
    if (std::string_view(".+*?^${}()[]|/\\").find(c) != std::string_view::npos) result += '\\';
    result += c;
  }
  return result;
}

// Backslash-escapes the characters the pattern tokenizer treats specially, so the text parses back
// as fixed text.
std::string escape_pattern_string(std::string_view input) {
  std::string result;
  for (char c : input) {
    if (std::string_view("+*?:{}()\\").find(c) != std::string_view::npos) result += '\\';
    result += c;
  }
  return result;
}

// For the pathname delimiter this gives "[^\/]+?"; with no delimiter it gives "[^]+?".
std::string segment_wildcard_regexp(const Options& options) {
  return "[^" + escape_regexp_string(options.delimiter) + "]+?";
}

std::string_view modifier_string(Modifier m) {
  switch (m) {
    case Modifier::ZeroOrMore:
      return "*";
    case Modifier::Optional:
      return "?";
    case Modifier::OneOrMore:
      return "+";
    case Modifier::None:
      break;
  }
  return "";
}

// Turns a strict token list into parts. Fixed text gathers in `pending_fixed_` and is emitted as
// one encoded FixedText part whenever a group or the end is reached, so adjacent characters become
// a single part.
class PatternParser {
 public:
  PatternParser(const Options& options, EncodingCallback encode)
      : options_(options), encode_(encode), segment_wildcard_(segment_wildcard_regexp(options)) {}

  // Each pass reads an optional Char, Name and regexp or wildcard. A group takes the Char as its
  // prefix only when it equals the options' prefix: in a pathname "/:id" becomes one part with
  // prefix "/", while "a:id" keeps "a" as fixed text before the group.
  Result<std::vector<Part>> parse(std::string_view input) {
    auto tokens = tokenize(input, TokenizePolicy::Strict);
    if (!tokens) return std::unexpected(tokens.error());
    tokens_ = std::move(*tokens);
    while (index_ < tokens_.size()) {
      const Token* char_token = try_consume(TokenType::Char);
      const Token* name_token = try_consume(TokenType::Name);
      const Token* regexp_or_wildcard = try_consume_regexp_or_wildcard(name_token);
      if (name_token || regexp_or_wildcard) {
        std::string prefix = char_token ? char_token->value : "";
        if (!prefix.empty() && prefix != options_.prefix) {
          pending_fixed_ += prefix;
          prefix.clear();
        }
        // Pending text is flushed before the group so the parts keep input order.
        if (auto r = maybe_add_pending(); !r) return std::unexpected(r.error());
        const Token* modifier = try_consume_modifier();
        if (auto r = add_part(prefix, name_token, regexp_or_wildcard, "", modifier); !r) {
          return std::unexpected(r.error());
        }
        continue;
      }
      const Token* fixed = char_token;
      // A Char consumed above but not followed by a group is fixed text, like an escaped one.
      if (!fixed) fixed = try_consume(TokenType::EscapedChar);
      if (fixed) {
        pending_fixed_ += fixed->value;
        continue;
      }
      // A "{...}" group: text, an optional name and regexp or wildcard, more text, the required
      // '}', then an optional modifier.
      if (try_consume(TokenType::Open)) {
        std::string prefix = consume_text();
        name_token = try_consume(TokenType::Name);
        regexp_or_wildcard = try_consume_regexp_or_wildcard(name_token);
        std::string suffix = consume_text();
        if (!try_consume(TokenType::Close)) return fail(unexpected("'}'"));
        const Token* modifier = try_consume_modifier();
        if (auto r = add_part(prefix, name_token, regexp_or_wildcard, suffix, modifier); !r) {
          return std::unexpected(r.error());
        }
        continue;
      }
      if (auto r = maybe_add_pending(); !r) return std::unexpected(r.error());
      // Here only End is acceptable, so a stray '}' or a modifier with nothing before it fails.
      if (!try_consume(TokenType::End)) return fail(unexpected("the end of the pattern"));
    }
    return std::move(parts_);
  }

 private:
  std::string unexpected(std::string_view expected) const {
    // Clamped so the message still names a position when `index_` is past the last token.
    const Token& t = tokens_[std::min(index_, tokens_.size() - 1)];
    return "expected " + std::string(expected) + " at index " + std::to_string(t.index);
  }

  const Token* try_consume(TokenType type) {
    if (index_ >= tokens_.size() || tokens_[index_].type != type) return nullptr;
    // Returns a pointer into `tokens_`, which stays valid because the vector is not changed while
    // parsing.
    return &tokens_[index_++];
  }
  const Token* try_consume_modifier() {
    if (const Token* t = try_consume(TokenType::OtherModifier)) return t;
    return try_consume(TokenType::Asterisk);
  }
  const Token* try_consume_regexp_or_wildcard(const Token* name_token) {
    const Token* t = try_consume(TokenType::Regexp);
    // After a name, '*' is not taken as a wildcard, so in ":id*" it is left for
    // try_consume_modifier and becomes the name's modifier.
    if (!name_token && !t) t = try_consume(TokenType::Asterisk);
    return t;
  }
  std::string consume_text() {
    std::string result;
    for (;;) {
      const Token* t = try_consume(TokenType::Char);
      if (!t) t = try_consume(TokenType::EscapedChar);
      if (!t) break;
      result += t->value;
    }
    return result;
  }

  Result<void> maybe_add_pending() {
    if (pending_fixed_.empty()) return {};
    auto encoded = encode_(pending_fixed_);
    if (!encoded) return std::unexpected(encoded.error());
    pending_fixed_.clear();
    parts_.push_back({PartType::FixedText, std::move(*encoded), Modifier::None, "", "", ""});
    return {};
  }

  // Three cases. With neither group nor modifier the text just joins the pending text, so "{abc}"
  // equals "abc". With a modifier but no group, the text becomes a FixedText part carrying the
  // modifier, as in "{abc}?". Otherwise a group part is built with its encoded prefix and suffix.
  Result<void> add_part(const std::string& prefix, const Token* name_token,
                        const Token* regexp_or_wildcard, const std::string& suffix,
                        const Token* modifier_token) {
    Modifier modifier = Modifier::None;
    if (modifier_token) {
      if (modifier_token->value == "?") modifier = Modifier::Optional;
      if (modifier_token->value == "*") modifier = Modifier::ZeroOrMore;
      if (modifier_token->value == "+") modifier = Modifier::OneOrMore;
    }
    if (!name_token && !regexp_or_wildcard && modifier == Modifier::None) {
      pending_fixed_ += prefix;
      return {};
    }
    if (auto r = maybe_add_pending(); !r) return r;
    if (!name_token && !regexp_or_wildcard) {
      if (!suffix.empty()) return fail("a group with a modifier has text after its group");
      // "{}?" adds nothing.
      if (prefix.empty()) return {};
      auto encoded = encode_(prefix);
      if (!encoded) return std::unexpected(encoded.error());
      parts_.push_back({PartType::FixedText, std::move(*encoded), modifier, "", "", ""});
      return {};
    }
    std::string regexp_value;
    if (!regexp_or_wildcard) {
      regexp_value = segment_wildcard_;
    } else if (regexp_or_wildcard->type == TokenType::Asterisk) {
      regexp_value = kFullWildcardRegexp;
    } else {
      regexp_value = regexp_or_wildcard->value;
    }
    // A custom regexp whose text equals a wildcard's is stored as that wildcard: in a pathname
    // ":id([^\/]+?)" gives the same part as ":id", and "(.*)" the same as "*".
    PartType type = PartType::Regexp;
    if (regexp_value == segment_wildcard_) {
      type = PartType::SegmentWildcard;
      regexp_value.clear();
    } else if (regexp_value == kFullWildcardRegexp) {
      type = PartType::FullWildcard;
      regexp_value.clear();
    }
    std::string name;
    if (name_token) {
      name = name_token->value;
    } else {
      name = std::to_string(next_numeric_name_++);
    }
    // Names must be unique within one component.
    for (const Part& p : parts_) {
      if (p.name == name) return fail("the group name \"" + name + "\" is used twice");
    }
    auto encoded_prefix = encode_(prefix);
    if (!encoded_prefix) return std::unexpected(encoded_prefix.error());
    auto encoded_suffix = encode_(suffix);
    if (!encoded_suffix) return std::unexpected(encoded_suffix.error());
    parts_.push_back({type, std::move(regexp_value), modifier, std::move(name),
                      std::move(*encoded_prefix), std::move(*encoded_suffix)});
    return {};
  }

  // Held by reference, so the Options passed in must outlive the parser.
  const Options& options_;
  EncodingCallback encode_;
  std::string segment_wildcard_;
  std::vector<Token> tokens_;
  std::vector<Part> parts_;
  std::string pending_fixed_;
  std::size_t index_ = 0;
  std::size_t next_numeric_name_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Part list -> pattern string

std::string generate_pattern_string(const std::vector<Part>& parts, const Options& options) {
  // Rebuilds a pattern string from parts, adding braces, backslashes or explicit regexps only
  // where a shorter form would parse back into different parts.
  std::string result;
  for (std::size_t index = 0; index < parts.size(); ++index) {
    const Part& part = parts[index];
    const Part* previous = index > 0 ? &parts[index - 1] : nullptr;
    const Part* next = index + 1 < parts.size() ? &parts[index + 1] : nullptr;
    if (part.type == PartType::FixedText) {
      if (part.modifier == Modifier::None) {
        result += escape_pattern_string(part.value);
        continue;
      }
      result += '{';
      result += escape_pattern_string(part.value);
      result += '}';
      result += modifier_string(part.modifier);
      continue;
    }
    // Custom names cannot start with a digit, so a leading digit marks a name the parser
    // generated.
    const bool custom_name = !is_ascii_digit(static_cast<unsigned char>(part.name[0]));
    // A suffix, or a prefix other than the options' one, can only be written inside braces.
    bool needs_grouping =
        !part.suffix.empty() || (!part.prefix.empty() && part.prefix != options.prefix);
    // A named segment wildcard directly followed by text that could continue its name, or by an
    // unnamed group, is braced: parts ":a" then fixed "b" are written "{:a}b", since ":ab" would
    // parse as one name.
    if (!needs_grouping && custom_name && part.type == PartType::SegmentWildcard &&
        part.modifier == Modifier::None && next && next->prefix.empty() && next->suffix.empty()) {
      if (next->type == PartType::FixedText) {
        if (!next->value.empty()) {
          needs_grouping = is_valid_name_code_point(decode_utf8(next->value, 0).cp, false);
        }
      } else {
        needs_grouping = is_ascii_digit(static_cast<unsigned char>(next->name[0]));
      }
    }
    // A group without a prefix after fixed text ending in the options' prefix is braced: fixed "/"
    // then ":id" with no prefix become "/{:id}", since "/:id" would parse back with "/" as the
    // prefix.
    if (!needs_grouping && part.prefix.empty() && previous &&
        previous->type == PartType::FixedText && !previous->value.empty() &&
        !options.prefix.empty() && previous->value.back() == options.prefix[0]) {
      needs_grouping = true;
    }
    if (needs_grouping) result += '{';
    result += escape_pattern_string(part.prefix);
    if (custom_name) {
      result += ':';
      result += part.name;
    }
    if (part.type == PartType::Regexp) {
      result += '(';
      result += part.value;
      result += ')';
    } else if (part.type == PartType::SegmentWildcard && !custom_name) {
      result += '(';
      result += segment_wildcard_regexp(options);
      result += ')';
    } else if (part.type == PartType::FullWildcard) {
      // An unnamed full wildcard is written "(.*)" instead of '*' where '*' would read as the
      // previous group's modifier: ":a" then an unnamed full wildcard become ":a(.*)", not ":a*".
      if (!custom_name &&
          (!previous || previous->type == PartType::FixedText ||
           previous->modifier != Modifier::None || needs_grouping || !part.prefix.empty())) {
        result += '*';
      } else {
        result += '(';
        result += kFullWildcardRegexp;
        result += ')';
      }
    }
    // escape_pattern_string leaves letters alone, so a suffix such as "b" after ":a" gets a
    // backslash, "{:a\b}", keeping it out of the name.
    if (part.type == PartType::SegmentWildcard && custom_name && !part.suffix.empty() &&
        is_valid_name_code_point(decode_utf8(part.suffix, 0).cp, false)) {
      result += '\\';
    }
    result += escape_pattern_string(part.suffix);
    if (needs_grouping) result += '}';
    result += modifier_string(part.modifier);
  }
  return result;
}

// ---------------------------------------------------------------------------------------------
// Regexp groups: "u"/"v" flag syntax checks and translation to std::regex's ECMAScript grammar.

bool is_syntax_character(char c) {
  return std::string_view("^$\\.*+?()[]{}|/").find(c) != std::string_view::npos;
}

// Rewrites an identity escape as a two-digit hex escape, so "\/" is passed on as "\x2F".
std::string hex_escape(char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const auto u = static_cast<unsigned char>(c);
  return std::string("\\x") + kHex[u >> 4] + kHex[u & 0xF];
}

// Checks one escape at `s[i]` == '\\'; appends its translation and advances `i` past it.
bool translate_escape(std::string_view s, std::size_t& i, bool in_class, std::string& out) {
  // Accepts only the escapes the "u" and "v" flags allow and returns false for the rest; accepted
  // escapes other than identity escapes are copied unchanged.
  if (i + 1 >= s.size()) return false;
  const char c = s[i + 1];
  auto take = [&](std::size_t n) {
    out += s.substr(i, n);
    i += n;
    return true;
  };
  if (std::string_view("dDwWsSfnrtv").find(c) != std::string_view::npos) return take(2);
  if (c == 'b') return take(2);
  if (c == 'B' && !in_class) return take(2);
  // "\0" is allowed only when no digit follows, since those flags have no octal escapes.
  if (c == '0') return (i + 2 < s.size() && is_ascii_digit(s[i + 2])) ? false : take(2);
  // Outside a class a backreference takes every digit after the backslash, so "\12" is one escape;
  // inside a class it is rejected.
  if (c >= '1' && c <= '9' && !in_class) {
    std::size_t n = 2;
    while (i + n < s.size() && is_ascii_digit(s[i + n])) ++n;
    return take(n);
  }
  // "\c" needs an ASCII letter after it, as in "\cA".
  if (c == 'c') return i + 2 < s.size() && is_ascii_alpha(s[i + 2]) && take(3);
  if (c == 'x') {
    return i + 3 < s.size() && is_ascii_hex(s[i + 2]) && is_ascii_hex(s[i + 3]) && take(4);
  }
  if (c == 'u') {
    if (i + 5 < s.size() && is_ascii_hex(s[i + 2]) && is_ascii_hex(s[i + 3]) &&
        is_ascii_hex(s[i + 4]) && is_ascii_hex(s[i + 5])) {
      return take(6);
    }
    return false;  // \u{...} needs code points beyond what std::regex matches
  }
  // Identity escapes: only syntax characters and '/', and in a class a few more punctuators.
  const bool punctuator =
      is_syntax_character(c) ||
      (in_class && std::string_view("-&!#%,:;<=>@`~").find(c) != std::string_view::npos);
  // Any other character after a backslash, letters included, is rejected.
  if (!punctuator) return false;
  out += hex_escape(c);
  i += 2;
  return true;
}

// One character, escape or range end of a "v" flag class, appended to `out`.
bool class_atom(std::string_view s, std::size_t& i, std::string& out) {
  if (i >= s.size()) return false;
  const char d = s[i];
  // Escapes inside a class use the class rules, where '-' and a few more punctuators are allowed
  // as identity escapes.
  if (d == '\\') return translate_escape(s, i, true, out);
  // These must be escaped under the "v" flag, and doubled punctuators are reserved.
  if (std::string_view("()[]{}/|-").find(d) != std::string_view::npos) return false;
  // Doubled punctuators such as "!!" are reserved under the "v" flag; "&&" never gets here because
  // translate_class takes it as an operator first.
  if (i + 1 < s.size() && s[i + 1] == d &&
      std::string_view("&!#$%*+,.:;<=>?@^`~").find(d) != std::string_view::npos) {
    return false;
  }
  out += d;
  ++i;
  return true;
}

// A "v" flag class at `s[i]` == '['. A plain one stays a bracket expression; nested classes,
// subtraction ("--") and intersection ("&&"), which std::regex lacks, become lookaheads over a
// single code point.
std::optional<std::string> translate_class(std::string_view s, std::size_t& i) {
  enum class Op { Union, Intersection, Subtraction };
  ++i;
  bool negated = false;
  if (i < s.size() && s[i] == '^') {
    negated = true;
    ++i;
  }
  // A class combines its operands with one operator only. For example "[a-z--[aeiou]]" yields the
  // operands "[a-z]" and "[aeiou]" under subtraction and becomes "(?:(?![aeiou])[a-z])".
  Op op = Op::Union;
  bool simple = true;
  std::string bracket;
  std::vector<std::string> operands;
  for (;;) {
    if (i >= s.size()) return std::nullopt;
    if (s[i] == ']') {
      ++i;
      break;
    }
    const std::string_view two = s.substr(i, 2);
    if (two == "--" || two == "&&") {
      const Op next = two == "--" ? Op::Subtraction : Op::Intersection;
      // Mixing operators fails, as does turning a union of two or more operands into "--" or "&&":
      // "[ab--c]" is rejected.
      if (operands.size() != 1 && op != next) return std::nullopt;
      // An operator needs a left operand, so "[--a]" fails.
      if (operands.empty()) return std::nullopt;
      op = next;
      simple = false;
      i += 2;
      if (i < s.size() && s[i] == '[') {
        auto nested = translate_class(s, i);
        if (!nested) return std::nullopt;
        operands.push_back(std::move(*nested));
      } else {
        std::string atom;
        if (!class_atom(s, i, atom)) return std::nullopt;
        operands.push_back("[" + atom + "]");
      }
      continue;
    }
    // After an operator every further operand needs one too, so "[a--bc]" fails at "c".
    if (op != Op::Union) return std::nullopt;
    if (s[i] == '[') {
      auto nested = translate_class(s, i);
      if (!nested) return std::nullopt;
      operands.push_back(std::move(*nested));
      simple = false;
      continue;
    }
    std::string atom;
    if (!class_atom(s, i, atom)) return std::nullopt;
    // A '-' between two atoms makes a range, but "--" is left for the operator check.
    if (i + 1 < s.size() && s[i] == '-' && s[i + 1] != '-') {
      ++i;
      atom += '-';
      if (!class_atom(s, i, atom)) return std::nullopt;
    }
    bracket += atom;
    operands.push_back("[" + atom + "]");
  }
  if (simple) {
    // An empty class matches nothing and a negated empty class matches any character.
    if (bracket.empty()) return negated ? std::string("[\\s\\S]") : std::string("(?!)");
    return std::string(negated ? "[^" : "[") + bracket + "]";
  }
  // A union with nested classes becomes an alternation, e.g. "[a[bc]]" gives "(?:[a]|[bc])";
  // intersection and subtraction put lookaheads for the later operands before the first.
  std::string expr = "(?:";
  if (op == Op::Union) {
    for (std::size_t k = 0; k < operands.size(); ++k) {
      if (k > 0) expr += '|';
      expr += operands[k];
    }
  } else {
    for (std::size_t k = 1; k < operands.size(); ++k) {
      expr.append(op == Op::Intersection ? "(?=" : "(?!").append(operands[k]).append(")");
    }
    expr += operands[0];
  }
  expr += ')';
  // Negation consumes one character that the combined expression does not match.
  if (negated) expr = "(?:(?!" + expr + ")[\\s\\S])";
  return expr;
}

// Returns the text to hand to std::regex, or nullopt when the group is not a valid regular
// expression under the "v" flag or uses a feature std::regex lacks.
std::optional<std::string> translate_regexp_group(std::string_view s) {
  // Copies the group text, checking and rewriting escapes, group openers, braces and classes; any
  // other character is copied as it is.
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '\\') {
      if (!translate_escape(s, i, false, out)) return std::nullopt;
      continue;
    }
    if (c == '(') {
      // Non-capturing groups and lookaheads pass through unchanged.
      if (s.substr(i, 3) == "(?:" || s.substr(i, 3) == "(?=" || s.substr(i, 3) == "(?!") {
        out += s.substr(i, 3);
        i += 3;
        continue;
      }
      // "(?<id>\d+)" becomes "(\d+)" once the name has been checked; "(?<=" and "(?<!" are
      // excluded here and rejected below.
      if (s.substr(i, 3) == "(?<" && i + 3 < s.size() && s[i + 3] != '=' && s[i + 3] != '!') {
        // A named group captures like a plain group; the name is not needed for matching.
        std::size_t j = i + 3;
        std::size_t name_start = j;
        while (j < s.size() && s[j] != '>') {
          if (!is_valid_name_code_point(static_cast<unsigned char>(s[j]), j == name_start)) {
            return std::nullopt;
          }
          ++j;
        }
        if (j >= s.size() || j == name_start) return std::nullopt;
        out += '(';
        i = j + 1;
        continue;
      }
      if (s.substr(i, 2) == "(?") return std::nullopt;  // lookbehind, modifiers, junk
      out += c;
      ++i;
      continue;
    }
    // A brace must form a quantifier "{n}", "{n,}" or "{n,m}"; a lone brace is an error under the
    // "u" flag.
    if (c == '{') {
      std::size_t j = i + 1;
      std::size_t digits = 0;
      while (j < s.size() && is_ascii_digit(s[j])) ++j, ++digits;
      if (digits == 0) return std::nullopt;
      if (j < s.size() && s[j] == ',') {
        ++j;
        while (j < s.size() && is_ascii_digit(s[j])) ++j;
      }
      if (j >= s.size() || s[j] != '}') return std::nullopt;
      out += s.substr(i, j + 1 - i);
      i = j + 1;
      continue;
    }
    // A closing '}' or ']' without an opener is an error.
    if (c == '}' || c == ']') return std::nullopt;
    if (c == '[') {
      auto translated = translate_class(s, i);
      if (!translated) return std::nullopt;
      out += *translated;
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

std::string generate_regexp_string(const std::vector<Part>& parts, const Options& options,
                                   const std::vector<std::string>& translated) {
  // Builds one anchored expression for the whole part list. `translated` must hold one entry per
  // Regexp part, in part order, since entries are taken by position. The pathname pattern "/:id"
  // becomes "^(?:\/([^\/]+?))$".
  std::string result = "^";
  std::size_t regexp_index = 0;
  for (const Part& part : parts) {
    if (part.type == PartType::FixedText) {
      if (part.modifier == Modifier::None) {
        result += escape_regexp_string(part.value);
      } else {
        result.append("(?:").append(escape_regexp_string(part.value)).append(")");
        result += modifier_string(part.modifier);
      }
      continue;
    }
    std::string value;
    if (part.type == PartType::SegmentWildcard) {
      value = segment_wildcard_regexp(options);
    } else if (part.type == PartType::FullWildcard) {
      value = kFullWildcardRegexp;
    } else {
      value = translated[regexp_index++];
    }
    const std::string_view modifier = modifier_string(part.modifier);
    const bool repeating =
        part.modifier == Modifier::ZeroOrMore || part.modifier == Modifier::OneOrMore;
    // Without prefix or suffix a repeated group becomes "((?:W)*)" or "((?:W)+)", one capture
    // holding every repetition.
    if (part.prefix.empty() && part.suffix.empty()) {
      result += repeating ? "((?:" : "(";
      result += value;
      result += ')';
      result += modifier;
      if (repeating) result += ')';
      continue;
    }
    const std::string prefix = escape_regexp_string(part.prefix);
    const std::string suffix = escape_regexp_string(part.suffix);
    if (!repeating) {
      result.append("(?:").append(prefix).append("(").append(value).append(")");
      result.append(suffix).append(")").append(modifier);
      continue;
    }
    // A repeated group with prefix p and suffix s becomes "(?:p((?:W)(?:sp(?:W))*)s)", followed by
    // '?' for '*', so the separators between repetitions fall inside the capture.
    result.append("(?:").append(prefix).append("((?:").append(value).append(")(?:");
    result.append(suffix).append(prefix).append("(?:").append(value).append("))*)");
    result.append(suffix).append(")");
    if (part.modifier == Modifier::ZeroOrMore) result += "?";
  }
  result += "$";
  return result;
}

// ---------------------------------------------------------------------------------------------
// The part-list matcher

template <class Signature>
class FunctionRef;

// A non-owning reference to a callable, stored as its address plus a function that calls it; the
// callable must outlive every call. The matcher passes its local lambdas this way, each alive
// while the nested call runs.
template <class R, class... Args>
class FunctionRef<R(Args...)> {
 public:
  // Taking F& keeps a temporary from binding, since only its address is kept.
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef>)
      FunctionRef(F& f)  // NOLINT(google-explicit-constructor)
      : object_(&f), call_([](void* o, Args... a) -> R { return (*static_cast<F*>(o))(a...); }) {}
  R operator()(Args... a) const { return call_(object_, a...); }

 private:
  void* object_;
  R (*call_)(void*, Args...);
};

// A tree the matcher walks: Literal text, a Run of code points, a Capture or Repeat around one
// child, or a Sequence of children. A default Node is an empty Sequence, which matches the empty
// string.
struct Node {
  enum class Kind { Literal, Run, Capture, Repeat, Sequence };
  Kind kind = Kind::Sequence;
  std::string text;        // Literal
  bool any = false;        // Run: every code point but line terminators
  char delimiter = 0;      // Run when !any: the code point it stops at (0: none)
  bool lazy = false;       // Run
  std::size_t min = 0;     // Run: code points; Repeat: iterations
  std::size_t max = 0;     // Repeat
  std::size_t group = 0;   // Capture
  std::vector<Node> kids;  // Capture, Repeat: one; Sequence: any
};

// The Repeat maximum used for "*" and "+".
constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

Node literal(std::string text) {
  Node n;
  n.kind = Node::Kind::Literal;
  n.text = std::move(text);
  return n;
}
Node repeat(Node body, std::size_t min, std::size_t max) {
  Node n;
  n.kind = Node::Kind::Repeat;
  n.min = min;
  n.max = max;
  n.kids.push_back(std::move(body));
  return n;
}
Node capture(Node body, std::size_t group) {
  Node n;
  n.kind = Node::Kind::Capture;
  n.group = group;
  n.kids.push_back(std::move(body));
  return n;
}
Node sequence(std::vector<Node> kids) {
  Node n;
  n.kind = Node::Kind::Sequence;
  n.kids = std::move(kids);
  return n;
}

// '?' becomes Repeat(0, 1), '*' Repeat(0, unbounded) and '+' Repeat(1, unbounded).
Node modified(Node body, Modifier modifier) {
  switch (modifier) {
    case Modifier::None:
      return body;
    case Modifier::Optional:
      return repeat(std::move(body), 0, 1);
    case Modifier::ZeroOrMore:
      return repeat(std::move(body), 0, kUnbounded);
    case Modifier::OneOrMore:
      return repeat(std::move(body), 1, kUnbounded);
  }
  return body;
}

// Builds the matcher for a part list without regexp parts; the shapes follow the regular
// expression that the standard generates for each kind of part.
Node compile_parts(const std::vector<Part>& parts, const Options& options) {
  // Group numbers go to non-fixed parts in order, the same order compile_component uses for
  // `names`, so capture i belongs to names[i].
  std::vector<Node> seq;
  std::size_t group = 0;
  for (const Part& part : parts) {
    if (part.type == PartType::FixedText) {
      seq.push_back(modified(literal(part.value), part.modifier));
      continue;
    }
    Node run;
    run.kind = Node::Kind::Run;
    run.any = part.type == PartType::FullWildcard;
    // Options hold at most one ASCII delimiter, so its first byte is enough; an empty delimiter
    // gives 0, which stops nothing.
    run.delimiter = options.delimiter.empty() ? '\0' : options.delimiter[0];
    run.lazy = part.type == PartType::SegmentWildcard;  // "[^d]+?" against ".*"
    // A segment wildcard needs at least one code point, as "+?" does; a full wildcard may match
    // none.
    run.min = run.lazy ? 1 : 0;
    const std::size_t g = group++;
    const bool repeating =
        part.modifier == Modifier::ZeroOrMore || part.modifier == Modifier::OneOrMore;
    if (part.prefix.empty() && part.suffix.empty()) {
      if (!repeating) {
        // "(W)?" is a Repeat of at most one around the capture.
        seq.push_back(modified(capture(run, g), part.modifier));
      } else {
        // "((?:W)*)" and "((?:W)+)" hold no inner captures, so their first match is the longest
        // run of W's code points after which the rest matches: a greedy run.
        run.lazy = false;
        // Only "((?:[^d]+?)+)" needs a code point; the '*' forms and any full wildcard may match
        // empty.
        run.min = (part.type == PartType::SegmentWildcard && part.modifier == Modifier::OneOrMore)
                      ? 1
                      : 0;
        seq.push_back(capture(run, g));
      }
      continue;
    }
    if (!repeating) {
      // "(?:p(W)s)" followed by the modifier.
      seq.push_back(modified(
          sequence({literal(part.prefix), capture(run, g), literal(part.suffix)}), part.modifier));
      continue;
    }
    // The Repeat inside the capture mirrors "(?:sp(?:W))*".
    Node tail = repeat(sequence({literal(part.suffix), literal(part.prefix), run}), 0, kUnbounded);
    Node body = sequence(
        {literal(part.prefix), capture(sequence({run, std::move(tail)}), g), literal(part.suffix)});
    // For '*' the whole group becomes optional; '+' needs it once.
    seq.push_back(part.modifier == Modifier::ZeroOrMore ? repeat(std::move(body), 0, 1)
                                                        : std::move(body));
  }
  return sequence(std::move(seq));
}

using Span = std::optional<std::pair<std::size_t, std::size_t>>;
using Continuation = FunctionRef<bool(std::size_t)>;

// A backtracking matcher with ECMAScript's order of alternatives and its empty-iteration check.
// Work and depth are bounded, so hostile input ends in "no match" rather than a hang or a crash.
class Matcher {
 public:
  // Every match call counts as a step; past either limit `aborted_` is set and stays set, so the
  // whole match reports failure.
  static constexpr std::size_t kMaxSteps = 1'000'000;
  static constexpr std::size_t kMaxDepth = 4'000;

  Matcher(std::string_view input, bool ignore_case, std::size_t groups)
      : in_(input), ignore_case_(ignore_case), captures_(groups) {}

  bool run(const Node& root) {
    // The final continuation accepts only the end of the input, giving the same whole-input match
    // as "^...$".
    auto at_end = [this](std::size_t p) { return p == in_.size(); };
    return match(root, 0, Continuation(at_end));
  }
  const std::vector<Span>& captures() const { return captures_; }

 private:
  struct DepthGuard {
    explicit DepthGuard(std::size_t& d) : depth(d) { ++depth; }
    ~DepthGuard() { --depth; }
    std::size_t& depth;
  };

  // Continuation-passing: each node gets `k`, the rest of the match, and returns true only when
  // `k` accepts some end position, so backtracking is just returning false to try the next choice.
  bool match(const Node& n, std::size_t pos, Continuation k) {
    if (++steps_ > kMaxSteps || depth_ > kMaxDepth) {
      aborted_ = true;
      return false;
    }
    if (aborted_) return false;
    // Depth grows with every nested continuation, that is with the parts and repetitions matched
    // so far, not only with the node tree; hence the bound.
    DepthGuard guard(depth_);
    switch (n.kind) {
      case Node::Kind::Literal:
        return literal_at(pos, n.text) && k(pos + n.text.size());
      case Node::Kind::Run:
        return run(n, pos, k);
      case Node::Kind::Sequence:
        return sequence(n.kids, 0, pos, k);
      case Node::Kind::Capture: {
        // The capture is set only while the continuation runs and restored if it fails, so a path
        // that backtracks leaves no trace in `captures_`.
        auto then = [&](std::size_t end) {
          const Span saved = captures_[n.group];
          captures_[n.group] = std::pair{pos, end};
          if (k(end)) return true;
          captures_[n.group] = saved;
          return false;
        };
        return match(n.kids[0], pos, Continuation(then));
      }
      case Node::Kind::Repeat:
        return repeat_from(n, 0, pos, k);
    }
    return false;
  }

  bool sequence(const std::vector<Node>& kids, std::size_t i, std::size_t pos, Continuation k) {
    if (i == kids.size()) return k(pos);
    // Matches kids[i], then the rest of the sequence, then `k`.
    auto then = [&](std::size_t end) { return sequence(kids, i + 1, end, k); };
    return match(kids[i], pos, Continuation(then));
  }

  // Greedy, as in ECMAScript: another iteration is tried before leaving the loop. For "{ab}*" on
  // "abab" two iterations match, a third fails at offset 4, and 4 is handed to `k`.
  bool repeat_from(const Node& n, std::size_t count, std::size_t pos, Continuation k) {
    if (count < n.max) {
      auto then = [&](std::size_t end) {
        // Once `min` is reached, an iteration that consumes nothing fails, so an empty body cannot
        // loop forever.
        if (count >= n.min && end == pos) return false;  // an empty optional iteration fails
        return repeat_from(n, count + 1, end, k);
      };
      if (match(n.kids[0], pos, Continuation(then))) return true;
      // After an abort the exit path is not tried either.
      if (aborted_) return false;
    }
    return count >= n.min && k(pos);
  }

  // `pos` must be inside the input. A full wildcard stops at "\n", "\r" and the UTF-8 forms of
  // U+2028 and U+2029, like "." in ECMAScript; a segment wildcard stops at its delimiter byte.
  bool run_accepts(const Node& n, std::size_t pos) const {
    const char c = in_[pos];
    if (n.any) {
      if (c == '\n' || c == '\r') return false;
      // U+2028 and U+2029 end a "." too.
      return !(in_.substr(pos, 2) == "\xE2\x80" && pos + 2 < in_.size() &&
               (in_[pos + 2] == '\xA8' || in_[pos + 2] == '\xA9'));
    }
    return n.delimiter == 0 || c != n.delimiter;
  }

  // Moves past a whole UTF-8 sequence so a run never splits a code point; an invalid byte is
  // passed on its own.
  std::size_t next_code_point(std::size_t pos) const { return pos + decode_utf8(in_, pos).length; }

  bool run(const Node& n, std::size_t pos, Continuation k) {
    // Lazy: offers the shortest run first and grows it one code point at a time until `k` accepts,
    // the run meets a byte it cannot take, or the input ends.
    if (n.lazy) {
      std::size_t p = pos;
      for (std::size_t count = 0;; ++count) {
        if (count >= n.min) {
          if (k(p)) return true;
          if (aborted_) return false;
        }
        if (p >= in_.size() || !run_accepts(n, p)) return false;
        p = next_code_point(p);
      }
    }
    // Greedy: takes every acceptable code point, then gives them back one at a time, stepping back
    // over continuation bytes (10xxxxxx) so `end` stays on a code point boundary and `count` keeps
    // counting code points for `min`.
    std::size_t end = pos;
    std::size_t count = 0;
    while (end < in_.size() && run_accepts(n, end)) {
      end = next_code_point(end);
      ++count;
    }
    for (;;) {
      if (count < n.min) return false;
      if (k(end)) return true;
      if (aborted_ || end == pos) return false;
      do {
        --end;
      } while (end > pos && (static_cast<unsigned char>(in_[end]) & 0xC0) == 0x80);
      --count;
    }
  }

  bool literal_at(std::size_t pos, std::string_view text) const {
    // ignore_case folds ASCII letters only; other bytes must be equal.
    if (in_.size() - pos < text.size()) return false;
    if (!ignore_case_) return in_.compare(pos, text.size(), text) == 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (ascii_lower(in_[pos + i]) != ascii_lower(text[i])) return false;
    }
    return true;
  }

  std::string_view in_;
  bool ignore_case_;
  std::vector<Span> captures_;
  std::size_t steps_ = 0;
  std::size_t depth_ = 0;
  bool aborted_ = false;
};

// ---------------------------------------------------------------------------------------------
// Components

using GroupValues = std::vector<std::optional<std::string>>;

}  // namespace

// The compiled form of one URL component. Matching takes the first route that applies: the bare
// "*" matches without work, a component with regexp groups uses `regex`, and any other runs
// `program` on a Matcher; test and exec take the same route and differ only in collecting groups.
class Component {
 public:
  // std::regex recurses once per input character; past this length a component with regexp
  // groups does not match rather than risk the stack.
  static constexpr std::size_t kMaxRegexInput = 4096;

  std::string pattern_string;
  // One name per non-fixed part, in part order; exec returns one value per name in the same order.
  std::vector<std::string> names;
  bool has_regexp_groups = false;
  bool ignore_case = false;
  bool matches_everything = false;  // the pattern "*"
  Node program;
  std::optional<std::regex> regex;

  bool test(std::string_view input) const {
    if (matches_everything) return true;
    if (regex) {
      // Inputs longer than kMaxRegexInput never match on this route.
      return input.size() <= kMaxRegexInput && std::regex_match(input.begin(), input.end(), *regex);
    }
    Matcher matcher(input, ignore_case, names.size());
    return matcher.run(program);
  }

  std::optional<GroupValues> exec(std::string_view input) const {
    // "*" has one unnamed part, so its only group, "0", gets the whole input.
    if (matches_everything) return GroupValues{std::string(input)};
    if (regex) {
      if (input.size() > kMaxRegexInput) return std::nullopt;
      std::match_results<std::string_view::const_iterator> m;
      if (!std::regex_match(input.begin(), input.end(), m, *regex)) return std::nullopt;
      GroupValues values;
      // std::regex numbers groups from 1, so group i goes with names[i - 1]; a group that took no
      // part gives nullopt.
      for (std::size_t i = 1; i <= names.size(); ++i) {
        if (i < m.size() && m[i].matched) {
          values.emplace_back(m[i].str());
        } else {
          values.emplace_back(std::nullopt);
        }
      }
      return values;
    }
    Matcher matcher(input, ignore_case, names.size());
    if (!matcher.run(program)) return std::nullopt;
    GroupValues values;
    // One span per group: a group that never matched gives nullopt, an empty match gives "".
    for (const Span& s : matcher.captures()) {
      if (s) {
        values.emplace_back(std::string(input.substr(s->first, s->second - s->first)));
      } else {
        values.emplace_back(std::nullopt);
      }
    }
    return values;
  }
};

namespace {

Result<Component> compile_component(std::string_view input, EncodingCallback encode,
                                    const Options& options) {
  // Parses the pattern into parts, stores the regenerated pattern string, then picks the matching
  // route: std::regex over the generated expression when any part is a custom regexp, otherwise
  // the part-list program.
  auto parts = PatternParser(options, encode).parse(input);
  if (!parts) return std::unexpected(parts.error());
  Component c;
  c.ignore_case = options.ignore_case;
  c.pattern_string = generate_pattern_string(*parts, options);
  std::vector<std::string> translated;
  for (const Part& part : *parts) {
    // Wildcards count too, in the same order compile_parts numbers its captures.
    if (part.type != PartType::FixedText) c.names.push_back(part.name);
    if (part.type != PartType::Regexp) continue;
    c.has_regexp_groups = true;
    auto t = translate_regexp_group(part.value);
    if (!t) return fail("the regexp group (" + part.value + ") is not a valid regular expression");
    translated.push_back(std::move(*t));
  }
  if (c.has_regexp_groups) {
    auto flags = std::regex::ECMAScript;
    if (options.ignore_case) flags |= std::regex::icase;
    // std::regex throws regex_error on text its grammar rejects; that becomes an error result
    // instead of escaping.
    try {
      c.regex.emplace(generate_regexp_string(*parts, options, translated), flags);
    } catch (const std::regex_error& e) {
      return fail("a regexp group is not a valid regular expression: " + std::string(e.what()));
    }
  } else {
    // Only a bare "*" with no prefix, suffix or modifier takes the shortcut.
    c.matches_everything = parts->size() == 1 && (*parts)[0].type == PartType::FullWildcard &&
                           (*parts)[0].prefix.empty() && (*parts)[0].suffix.empty() &&
                           (*parts)[0].modifier == Modifier::None;
    c.program = compile_parts(*parts, options);
  }
  return c;
}

bool protocol_component_matches_special_scheme(const Component& protocol) {
  // True when some special scheme name matches the compiled protocol pattern: "http{s}?" and "*"
  // do, "data" does not.
  return std::any_of(kSpecialSchemes.begin(), kSpecialSchemes.end(),
                     [&](std::string_view s) { return protocol.exec(s).has_value(); });
}

bool hostname_pattern_is_ipv6_address(std::string_view input) {
  // A hostname pattern is treated as IPv6 when it starts with '[', "{[" or "\[".
  if (input.size() < 2) return false;
  if (input[0] == '[') return true;
  return (input[0] == '{' || input[0] == '\\') && input[1] == '[';
}

// ---------------------------------------------------------------------------------------------
// Canonicalisation (encoding callbacks), through the URL parser on a dummy URL

Url dummy_url() {
  // Canonicalisation runs the URL parser from a state override over this URL, so each callback
  // parses one piece in the context of a whole URL.
  Url url;
  url.scheme = "https";
  url.host = "dummy.invalid";
  url.path = "/";
  return url;
}

bool in_userinfo_set(unsigned char c) {
  // The same bytes as the Userinfo encode set in url_detail.hpp: controls, bytes above 0x7E and
  // the listed punctuation.
  if (c < 0x20 || c > 0x7E) return true;
  return std::string_view(" \"#<>?`{}/:;=@[\\]^|").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

// Each byte in that set becomes '%' and two upper-case hex digits, so "a b" becomes "a%20b".
std::string percent_encode_userinfo(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (in_userinfo_set(c)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += ch;
    }
  }
  return out;
}

Result<std::string> canonicalize_protocol(std::string_view value) {
  if (value.empty()) return std::string();
  // The value is parsed as the scheme of a whole URL and the parser's scheme is returned; a value
  // the parser rejects is an error.
  auto url = parse_url(std::string(value) + "://dummy.invalid/");
  if (!url) return fail("\"" + std::string(value) + "\" is not a valid scheme");
  return url->scheme;
}

Result<std::string> canonicalize_userinfo(std::string_view value) {
  return percent_encode_userinfo(value);
}

Result<std::string> canonicalize_hostname(std::string_view value) {
  if (value.empty()) return std::string();
  Url url = dummy_url();
  if (!parse_with_state_override(value, url, UrlState::Hostname)) {
    return fail("\"" + std::string(value) + "\" is not a valid hostname");
  }
  // An empty string stands for a URL left without a host.
  return url.host.value_or("");
}

// Used for bracketed hostname patterns: only hex digits, brackets and colons pass, lower-cased, so
// "[::AB]" becomes "[::ab]"; nothing is parsed as an address.
Result<std::string> canonicalize_ipv6_hostname(std::string_view value) {
  std::string result;
  for (char c : value) {
    if (!is_ascii_hex(static_cast<unsigned char>(c)) && c != '[' && c != ']' && c != ':') {
      return fail("\"" + std::string(value) + "\" is not a valid IPv6 hostname");
    }
    result += ascii_lower(c);
  }
  return result;
}

Result<std::string> canonicalize_port(std::string_view value,
                                      std::optional<std::string_view> protocol) {
  if (value.empty()) return std::string();
  Url url = dummy_url();
  // The port is parsed with the given protocol as the scheme, or an empty scheme when there is
  // none.
  url.scheme = protocol ? std::string(*protocol) : std::string();
  if (!parse_with_state_override(value, url, UrlState::Port)) {
    return fail("\"" + std::string(value) + "\" is not a valid port");
  }
  // A port the parser leaves unset comes back as the empty string.
  return url.port ? std::to_string(*url.port) : std::string();
}

Result<std::string> canonicalize_port_only(std::string_view value) {
  return canonicalize_port(value, std::nullopt);
}

Result<std::string> canonicalize_pathname(std::string_view value) {
  if (value.empty()) return std::string();
  const bool leading_slash = value[0] == '/';
  // The parser would add a leading "/" to a piece of a path; give it one of ours (and a
  // character so a leading "." is not taken for a dot segment), then drop both.
  std::string modified = leading_slash ? std::string() : std::string("/-");
  modified += value;
  Url url = dummy_url();
  url.path.clear();
  parse_with_state_override(modified, url, UrlState::PathStart);
  std::string result = url.pathname();
  // Drops the two added characters: "foo" is parsed as "/-foo" and the first two characters of the
  // result are removed.
  if (!leading_slash) result = result.size() >= 2 ? result.substr(2) : std::string();
  return result;
}

Result<std::string> canonicalize_opaque_pathname(std::string_view value) {
  if (value.empty()) return std::string();
  Url url = dummy_url();
  // Marked as having an opaque path so the parser reads the value by opaque-path rules.
  url.has_opaque_path = true;
  url.path.clear();
  if (!parse_with_state_override(value, url, UrlState::OpaquePath)) {
    return fail("\"" + std::string(value) + "\" is not a valid opaque path");
  }
  return url.pathname();
}

Result<std::string> canonicalize_search(std::string_view value) {
  if (value.empty()) return std::string();
  Url url = dummy_url();
  url.query = "";
  // The parser's result is ignored; whatever it stored in the query is returned. The hash below
  // works the same way.
  parse_with_state_override(value, url, UrlState::Query);
  return url.query.value_or("");
}

Result<std::string> canonicalize_hash(std::string_view value) {
  if (value.empty()) return std::string();
  Url url = dummy_url();
  url.fragment = "";
  parse_with_state_override(value, url, UrlState::Fragment);
  return url.fragment.value_or("");
}

// ---------------------------------------------------------------------------------------------
// URLPatternInit processing

enum class InitType { Pattern, Url };

std::string process_base_url_string(std::string_view input, InitType type) {
  // In pattern mode base URL text is escaped so it reads back as fixed text.
  if (type != InitType::Pattern) return std::string(input);
  return escape_pattern_string(input);
}

bool is_absolute_pathname(std::string_view input, InitType type) {
  // In pattern mode "\/" and "{/" also start an absolute pathname, since both begin with a literal
  // '/'.
  if (input.empty()) return false;
  if (input[0] == '/') return true;
  if (type == InitType::Url) return false;
  if (input.size() < 2) return false;
  return (input[0] == '\\' || input[0] == '{') && input[1] == '/';
}

Result<UrlPatternInit> process_init(const UrlPatternInit& init, InitType type,
                                    UrlPatternInit result) {
  // Fills `result` from the base URL and then from the fields of `init`. A base URL field is
  // copied only when `init` leaves it and the fields checked with it unset, e.g. the pathname only
  // when protocol, hostname, port and pathname are all unset; username and password are copied
  // only for URLs. Pattern fields are kept as written, URL fields are canonicalised.
  const bool pattern = type == InitType::Pattern;
  std::optional<Url> base_url;
  if (init.base_url) {
    auto parsed = parse_url(*init.base_url);
    if (!parsed) return fail("the base URL \"" + *init.base_url + "\" does not parse");
    base_url = std::move(*parsed);
    const Url& b = *base_url;
    if (!init.protocol) result.protocol = process_base_url_string(b.scheme, type);
    if (!pattern && !init.protocol && !init.hostname && !init.port && !init.username) {
      result.username = process_base_url_string(b.username, type);
    }
    if (!pattern && !init.protocol && !init.hostname && !init.port && !init.username &&
        !init.password) {
      result.password = process_base_url_string(b.password, type);
    }
    if (!init.protocol && !init.hostname) {
      result.hostname = process_base_url_string(b.host.value_or(""), type);
    }
    if (!init.protocol && !init.hostname && !init.port) {
      result.port = b.port ? std::to_string(*b.port) : std::string();
    }
    if (!init.protocol && !init.hostname && !init.port && !init.pathname) {
      result.pathname = process_base_url_string(b.pathname(), type);
    }
    if (!init.protocol && !init.hostname && !init.port && !init.pathname && !init.search) {
      result.search = process_base_url_string(b.query.value_or(""), type);
    }
    if (!init.protocol && !init.hostname && !init.port && !init.pathname && !init.search &&
        !init.hash) {
      result.hash = process_base_url_string(b.fragment.value_or(""), type);
    }
  }
  if (init.protocol) {
    std::string_view v = *init.protocol;
    // A trailing ':' is dropped, so "https:" and "https" give the same protocol.
    if (!v.empty() && v.back() == ':') v.remove_suffix(1);
    if (pattern) {
      result.protocol = std::string(v);
    } else {
      auto c = canonicalize_protocol(v);
      if (!c) return std::unexpected(c.error());
      result.protocol = std::move(*c);
    }
  }
  if (init.username) {
    result.username = pattern ? *init.username : percent_encode_userinfo(*init.username);
  }
  if (init.password) {
    result.password = pattern ? *init.password : percent_encode_userinfo(*init.password);
  }
  if (init.hostname) {
    if (pattern) {
      result.hostname = *init.hostname;
    } else {
      auto c = canonicalize_hostname(*init.hostname);
      if (!c) return std::unexpected(c.error());
      result.hostname = std::move(*c);
    }
  }
  // The protocol as it stands after the steps above decides port canonicalisation and the pathname
  // rules below.
  const std::string protocol = result.protocol.value_or("");
  if (init.port) {
    if (pattern) {
      result.port = *init.port;
    } else {
      auto c = canonicalize_port(*init.port, protocol);
      if (!c) return std::unexpected(c.error());
      result.port = std::move(*c);
    }
  }
  if (init.pathname) {
    std::string pathname = *init.pathname;
    // A relative pathname is resolved against the directory of the base path: base "/a/b" with "c"
    // gives "/a/c".
    if (base_url && !base_url->has_opaque_path && !is_absolute_pathname(pathname, type)) {
      const std::string base_path = process_base_url_string(base_url->pathname(), type);
      const std::size_t slash = base_path.rfind('/');
      if (slash != std::string::npos) pathname = base_path.substr(0, slash + 1) + pathname;
    }
    if (pattern) {
      result.pathname = std::move(pathname);
    } else {
      // Special or empty protocols use hierarchical path rules, others opaque-path rules.
      auto c = (is_special_scheme(protocol) || protocol.empty())
                   ? canonicalize_pathname(pathname)
                   : canonicalize_opaque_pathname(pathname);
      if (!c) return std::unexpected(c.error());
      result.pathname = std::move(*c);
    }
  }
  if (init.search) {
    std::string_view v = *init.search;
    if (!v.empty() && v.front() == '?') v.remove_prefix(1);
    // canonicalize_search and canonicalize_hash always return a value, so the dereference holds.
    result.search = pattern ? std::string(v) : *canonicalize_search(v);
  }
  if (init.hash) {
    std::string_view v = *init.hash;
    if (!v.empty() && v.front() == '#') v.remove_prefix(1);
    result.hash = pattern ? std::string(v) : *canonicalize_hash(v);
  }
  return result;
}

// ---------------------------------------------------------------------------------------------
// Constructor string parser

enum class State {
  Init,
  Protocol,
  Authority,
  Username,
  Password,
  Hostname,
  Port,
  Pathname,
  Search,
  Hash,
  Done,
};

// Maps a component state to its field; states without one give nullptr.
std::optional<std::string>* result_member(UrlPatternInit& init, State s) {
  switch (s) {
    case State::Protocol:
      return &init.protocol;
    case State::Username:
      return &init.username;
    case State::Password:
      return &init.password;
    case State::Hostname:
      return &init.hostname;
    case State::Port:
      return &init.port;
    case State::Pathname:
      return &init.pathname;
    case State::Search:
      return &init.search;
    case State::Hash:
      return &init.hash;
    default:
      return nullptr;
  }
}

// Splits a pattern string into components with a state machine over lenient tokens.
// `component_start_` marks the first token of the current component; change_state stores the text
// from there to the current token and moves on, while rewind goes back to re-read it in another
// state. Braces suspend state changes until they close.
class ConstructorStringParser {
 public:
  explicit ConstructorStringParser(std::string_view input) : input_(input) {}

  Result<UrlPatternInit> parse() {
    auto tokens = tokenize(input_, TokenizePolicy::Lenient);
    if (!tokens) return std::unexpected(tokens.error());
    tokens_ = std::move(*tokens);
    while (token_index_ < tokens_.size()) {
      // change_state and rewind set this to 0, so the token they leave `token_index_` on is not
      // skipped.
      token_increment_ = 1;
      if (tokens_[token_index_].type == TokenType::End) {
        // No ':' was found: the whole input is re-read as a hash, a search or, as in "/books/:id",
        // a pathname.
        if (state_ == State::Init) {
          rewind();
          if (is_hash_prefix()) {
            change_state(State::Hash, 1);
          } else if (is_search_prefix()) {
            change_state(State::Search, 1);
          } else {
            change_state(State::Pathname, 0);
          }
          token_index_ += token_increment_;
          continue;
        }
        if (state_ == State::Authority) {
          rewind_and_set_state(State::Hostname);
          token_index_ += token_increment_;
          continue;
        }
        change_state(State::Done, 0);
        break;
      }
      // Inside "{...}" nothing changes state, so separators there stay part of the component.
      if (tokens_[token_index_].type == TokenType::Open) {
        ++group_depth_;
        token_index_ += token_increment_;
        continue;
      }
      if (group_depth_ > 0) {
        if (tokens_[token_index_].type == TokenType::Close) {
          // The closing '}' itself still goes through the state checks below.
          --group_depth_;
        } else {
          token_index_ += token_increment_;
          continue;
        }
      }
      switch (state_) {
        case State::Init:
          // The first ':' outside braces sends the parser back to the start to read the protocol.
          if (is_protocol_suffix()) rewind_and_set_state(State::Protocol);
          break;
        case State::Protocol:
          if (is_protocol_suffix()) {
            if (auto r = compute_protocol_matches_special_scheme(); !r) {
              return std::unexpected(r.error());
            }
            State next = State::Pathname;
            std::size_t skip = 1;
            // "://" leads to the authority, skipping all three tokens; a special protocol without
            // "//" leads there too, skipping only the ':'; any other goes to the pathname, as
            // "data:text" does.
            if (next_is_authority_slashes()) {
              next = State::Authority;
              skip = 3;
            } else if (protocol_matches_special_scheme_) {
              next = State::Authority;
            }
            change_state(next, skip);
          }
          break;
        case State::Authority:
          // An '@' means the authority holds user info, so it is re-read from its start as a
          // username.
          if (is_identity_terminator()) {
            rewind_and_set_state(State::Username);
          } else if (is_pathname_start() || is_search_prefix() || is_hash_prefix()) {
            rewind_and_set_state(State::Hostname);
          }
          break;
        case State::Username:
          if (is_password_prefix()) {
            change_state(State::Password, 1);
          } else if (is_identity_terminator()) {
            change_state(State::Hostname, 1);
          }
          break;
        case State::Password:
          if (is_identity_terminator()) change_state(State::Hostname, 1);
          break;
        case State::Hostname:
          // Brackets are counted so a ':' inside "[...]" is not taken as a port.
          if (is_ipv6_open()) {
            ++ipv6_bracket_depth_;
          } else if (is_ipv6_close()) {
            --ipv6_bracket_depth_;
          } else if (is_port_prefix() && ipv6_bracket_depth_ == 0) {
            change_state(State::Port, 1);
          } else if (is_pathname_start()) {
            change_state(State::Pathname, 0);
          } else if (is_search_prefix()) {
            change_state(State::Search, 1);
          } else if (is_hash_prefix()) {
            change_state(State::Hash, 1);
          }
          break;
        case State::Port:
          if (is_pathname_start()) {
            change_state(State::Pathname, 0);
          } else if (is_search_prefix()) {
            change_state(State::Search, 1);
          } else if (is_hash_prefix()) {
            change_state(State::Hash, 1);
          }
          break;
        case State::Pathname:
          if (is_search_prefix()) {
            change_state(State::Search, 1);
          } else if (is_hash_prefix()) {
            change_state(State::Hash, 1);
          }
          break;
        case State::Search:
          if (is_hash_prefix()) change_state(State::Hash, 1);
          break;
        case State::Hash:
        case State::Done:
          break;
      }
      token_index_ += token_increment_;
    }
    // A hostname given without a port means an empty port.
    if (result_.hostname && !result_.port) result_.port = "";
    return std::move(result_);
  }

 private:
  // Stores the finished component, then supplies implied empty fields it jumped over: a hostname
  // when leaving the authority part for a later component, a pathname ("/" for a special protocol)
  // when going straight to search or hash, and a search when going to hash. `skip` moves past
  // separator tokens such as ':' so the next component starts after them.
  void change_state(State new_state, std::size_t skip) {
    if (state_ != State::Init && state_ != State::Authority && state_ != State::Done) {
      *result_member(result_, state_) = make_component_string();
    }
    if (state_ != State::Init && new_state != State::Done) {
      const bool before_host = state_ == State::Protocol || state_ == State::Authority ||
                               state_ == State::Username || state_ == State::Password;
      const bool before_path = before_host || state_ == State::Hostname || state_ == State::Port;
      if (before_host &&
          (new_state == State::Port || new_state == State::Pathname || new_state == State::Search ||
           new_state == State::Hash) &&
          !result_.hostname) {
        result_.hostname = "";
      }
      if (before_path && (new_state == State::Search || new_state == State::Hash) &&
          !result_.pathname) {
        result_.pathname = protocol_matches_special_scheme_ ? "/" : "";
      }
      if ((before_path || state_ == State::Pathname) && new_state == State::Hash &&
          !result_.search) {
        result_.search = "";
      }
    }
    state_ = new_state;
    token_index_ += skip;
    component_start_ = token_index_;
    token_increment_ = 0;
  }

  void rewind() {
    token_index_ = component_start_;
    token_increment_ = 0;
  }
  void rewind_and_set_state(State s) {
    rewind();
    state_ = s;
  }

  // Past the end the End token is returned.
  const Token& safe_token(std::size_t index) const {
    if (index < tokens_.size()) return tokens_[index];
    return tokens_.back();
  }

  bool is_non_special_pattern_char(std::size_t index, std::string_view value) const {
    const Token& t = safe_token(index);
    if (t.value != value) return false;
    return t.type == TokenType::Char || t.type == TokenType::EscapedChar ||
           t.type == TokenType::InvalidChar;
  }
  bool is_protocol_suffix() const { return is_non_special_pattern_char(token_index_, ":"); }
  bool next_is_authority_slashes() const {
    return is_non_special_pattern_char(token_index_ + 1, "/") &&
           is_non_special_pattern_char(token_index_ + 2, "/");
  }
  bool is_identity_terminator() const { return is_non_special_pattern_char(token_index_, "@"); }
  bool is_password_prefix() const { return is_non_special_pattern_char(token_index_, ":"); }
  bool is_port_prefix() const { return is_non_special_pattern_char(token_index_, ":"); }
  bool is_pathname_start() const { return is_non_special_pattern_char(token_index_, "/"); }
  // A '?' also starts the search when it was tokenized as a modifier but follows nothing it could
  // modify, as in "/a?b" after the Char 'a'; after ":id" it stays a modifier.
  bool is_search_prefix() const {
    if (is_non_special_pattern_char(token_index_, "?")) return true;
    if (tokens_[token_index_].value != "?") return false;
    if (token_index_ == 0) return true;
    const TokenType previous = safe_token(token_index_ - 1).type;
    return !(previous == TokenType::Name || previous == TokenType::Regexp ||
             previous == TokenType::Close || previous == TokenType::Asterisk);
  }
  bool is_hash_prefix() const { return is_non_special_pattern_char(token_index_, "#"); }
  bool is_ipv6_open() const { return is_non_special_pattern_char(token_index_, "["); }
  bool is_ipv6_close() const { return is_non_special_pattern_char(token_index_, "]"); }

  // The raw input between the component's first token and the current one, so escapes and braces
  // are kept.
  std::string make_component_string() const {
    const Token& token = tokens_[token_index_];
    const std::size_t start = safe_token(component_start_).index;
    return std::string(input_.substr(start, token.index - start));
  }

  // The protocol text so far is compiled as a pattern to learn whether it can match a special
  // scheme, which decides whether an authority is implied and the default pathname.
  Result<void> compute_protocol_matches_special_scheme() {
    auto protocol =
        compile_component(make_component_string(), canonicalize_protocol, kDefaultOptions);
    if (!protocol) return std::unexpected(protocol.error());
    if (protocol_component_matches_special_scheme(*protocol)) {
      protocol_matches_special_scheme_ = true;
    }
    return {};
  }

  std::string_view input_;
  std::vector<Token> tokens_;
  UrlPatternInit result_;
  std::size_t component_start_ = 0;
  std::size_t token_index_ = 0;
  std::size_t token_increment_ = 1;
  std::size_t group_depth_ = 0;
  std::size_t ipv6_bracket_depth_ = 0;
  bool protocol_matches_special_scheme_ = false;
  State state_ = State::Init;
};

// Pairs each name with its value; a missing value gives nullopt.
UrlPatternComponentResult component_result(const Component& c, std::string input,
                                           GroupValues values) {
  UrlPatternComponentResult r;
  r.input = std::move(input);
  for (std::size_t i = 0; i < c.names.size(); ++i) {
    r.groups.emplace_back(c.names[i], i < values.size() ? std::move(values[i]) : std::nullopt);
  }
  return r;
}

}  // namespace
}  // namespace url_pattern_detail

using namespace url_pattern_detail;

struct UrlPattern::Components {
  std::array<Component, 8> c;  // protocol .. hash, in URL order
};

// Returns the first group with that name; an unknown name also gives nullopt.
std::optional<std::string> UrlPatternComponentResult::group(std::string_view name) const {
  for (const auto& [n, v] : groups) {
    if (n == name) return v;
  }
  return std::nullopt;
}

std::expected<UrlPatternInit, UrlPatternError> parse_url_pattern_constructor_string(
    std::string_view input) {
  return ConstructorStringParser(input).parse();
}

namespace {

std::expected<UrlPattern, UrlPatternError> fail_pattern(std::string message) {
  return std::unexpected(UrlPatternError{std::move(message)});
}

}  // namespace

std::expected<UrlPattern, UrlPatternError> UrlPattern::create(
    std::string_view input, std::optional<std::string_view> base_url, UrlPatternOptions options) {
  auto init = parse_url_pattern_constructor_string(input);
  if (!init) return std::unexpected(init.error());
  // Without a base URL the string must contain a protocol.
  if (!base_url && !init->protocol) {
    return fail_pattern("a relative pattern \"" + std::string(input) + "\" needs a base URL");
  }
  if (base_url) init->base_url = std::string(*base_url);
  return create(*init, options);
}

std::expected<UrlPattern, UrlPatternError> UrlPattern::create(const UrlPatternInit& init,
                                                              UrlPatternOptions options) {
  auto processed = process_init(init, InitType::Pattern, UrlPatternInit{});
  if (!processed) return std::unexpected(processed.error());
  const UrlPatternInit& p = *processed;
  // Components still missing after processing become "*", which matches anything.
  const std::string protocol = p.protocol.value_or("*");
  const std::string username = p.username.value_or("*");
  const std::string password = p.password.value_or("*");
  const std::string hostname = p.hostname.value_or("*");
  std::string port = p.port.value_or("*");
  const std::string pathname = p.pathname.value_or("*");
  const std::string search = p.search.value_or("*");
  const std::string hash = p.hash.value_or("*");
  if (is_special_scheme(protocol)) {
    // For a special protocol, a port equal to default_port for it is cleared, so the pattern
    // matches URLs whose port is empty.
    if (auto d = default_port(protocol); d && port == std::to_string(*d)) port.clear();
  }

  Options compile_options = kDefaultOptions;
  compile_options.ignore_case = options.ignore_case;
  Options path_options = kPathnameOptions;
  path_options.ignore_case = options.ignore_case;
  auto components = std::make_shared<Components>();
  auto& c = components->c;
  // Hostname patterns that look like IPv6 are canonicalised character by character instead of by
  // the hostname parser.
  const EncodingCallback hostname_callback = hostname_pattern_is_ipv6_address(hostname)
                                                 ? canonicalize_ipv6_hostname
                                                 : canonicalize_hostname;
  const std::array<std::tuple<const std::string*, EncodingCallback, const Options*>, 5> first = {{
      {&protocol, canonicalize_protocol, &kDefaultOptions},
      {&username, canonicalize_userinfo, &kDefaultOptions},
      {&password, canonicalize_userinfo, &kDefaultOptions},
      {&hostname, hostname_callback, &kHostnameOptions},
      {&port, canonicalize_port_only, &kDefaultOptions},
  }};
  for (std::size_t i = 0; i < first.size(); ++i) {
    const auto& [value, callback, opts] = first[i];
    auto r = compile_component(*value, callback, *opts);
    if (!r) return std::unexpected(r.error());
    c[i] = std::move(*r);
  }
  // The pathname rules depend on the compiled protocol: if it can match any special scheme, as "*"
  // does, pathnames use '/' as delimiter and prefix.
  const bool special = protocol_component_matches_special_scheme(c[0]);
  const std::array<std::tuple<const std::string*, EncodingCallback, const Options*>, 3> rest = {{
      {&pathname, special ? canonicalize_pathname : canonicalize_opaque_pathname,
       special ? &path_options : &compile_options},
      {&search, canonicalize_search, &compile_options},
      {&hash, canonicalize_hash, &compile_options},
  }};
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const auto& [value, callback, opts] = rest[i];
    auto r = compile_component(*value, callback, *opts);
    if (!r) return std::unexpected(r.error());
    // The last three components go after the first five, keeping URL order.
    c[5 + i] = std::move(*r);
  }
  return UrlPattern(std::move(components));
}

std::optional<UrlPatternResult> UrlPattern::match(std::vector<UrlPatternInput> inputs,
                                                  const std::string* values) const {
  std::array<GroupValues, 8> groups;
  for (std::size_t i = 0; i < 8; ++i) {
    auto r = c_->c[i].exec(values[i]);
    if (!r) return std::nullopt;
    groups[i] = std::move(*r);
  }
  UrlPatternResult result;
  result.inputs = std::move(inputs);
  UrlPatternComponentResult* out[8] = {&result.protocol, &result.username, &result.password,
                                       &result.hostname, &result.port,     &result.pathname,
                                       &result.search,   &result.hash};
  for (std::size_t i = 0; i < 8; ++i) {
    *out[i] = component_result(c_->c[i], values[i], std::move(groups[i]));
  }
  return result;
}

std::optional<UrlPatternResult> UrlPattern::exec(const Url& url) const {
  // The parsed URL's component strings, in the order of `Components`.
  const std::string values[8] = {url.scheme,
                                 url.username,
                                 url.password,
                                 url.host.value_or(""),
                                 url.port ? std::to_string(*url.port) : std::string(),
                                 url.pathname(),
                                 url.query.value_or(""),
                                 url.fragment.value_or("")};
  return match({UrlPatternInput(url.href())}, values);
}

bool UrlPattern::test(const Url& url) const {
  const auto& c = c_->c;
  // Stops at the first failing component and collects no groups.
  return c[0].test(url.scheme) && c[1].test(url.username) && c[2].test(url.password) &&
         c[3].test(url.host.value_or("")) &&
         c[4].test(url.port ? std::to_string(*url.port) : std::string()) &&
         c[5].test(url.pathname()) && c[6].test(url.query.value_or("")) &&
         c[7].test(url.fragment.value_or(""));
}

bool UrlPattern::test(std::string_view input, std::optional<std::string_view> base_url) const {
  std::expected<Url, UrlError> url;
  if (base_url) {
    auto base = parse_url(*base_url);
    // A base URL that fails to parse means no match.
    if (!base) return false;
    url = parse_url(input, *base);
  } else {
    url = parse_url(input);
  }
  return url && test(*url);
}

std::optional<UrlPatternResult> UrlPattern::exec(std::string_view input,
                                                 std::optional<std::string_view> base_url) const {
  std::vector<UrlPatternInput> inputs{UrlPatternInput(std::string(input))};
  std::expected<Url, UrlError> url;
  if (base_url) {
    auto base = parse_url(*base_url);
    if (!base) return std::nullopt;
    // The result's inputs list the input and, when given, the base URL.
    inputs.emplace_back(std::string(*base_url));
    url = parse_url(input, *base);
  } else {
    url = parse_url(input);
  }
  if (!url) return std::nullopt;
  auto result = exec(*url);
  if (result) result->inputs = std::move(inputs);
  return result;
}

std::optional<UrlPatternResult> UrlPattern::exec(const UrlPatternInit& input) const {
  UrlPatternInit empty;
  // Every field starts as "" so fields `input` leaves out are empty rather than absent.
  for (auto* m : {&empty.protocol, &empty.username, &empty.password, &empty.hostname, &empty.port,
                  &empty.pathname, &empty.search, &empty.hash}) {
    *m = "";
  }
  // Processed as a URL, so the fields are canonicalised; a field that fails canonicalisation means
  // no match.
  auto applied = process_init(input, InitType::Url, std::move(empty));
  if (!applied) return std::nullopt;
  const UrlPatternInit& a = *applied;
  const std::string values[8] = {a.protocol.value_or(""), a.username.value_or(""),
                                 a.password.value_or(""), a.hostname.value_or(""),
                                 a.port.value_or(""),     a.pathname.value_or(""),
                                 a.search.value_or(""),   a.hash.value_or("")};
  return match({UrlPatternInput(input)}, values);
}

const std::string& UrlPattern::protocol() const { return c_->c[0].pattern_string; }
const std::string& UrlPattern::username() const { return c_->c[1].pattern_string; }
const std::string& UrlPattern::password() const { return c_->c[2].pattern_string; }
const std::string& UrlPattern::hostname() const { return c_->c[3].pattern_string; }
const std::string& UrlPattern::port() const { return c_->c[4].pattern_string; }
const std::string& UrlPattern::pathname() const { return c_->c[5].pattern_string; }
const std::string& UrlPattern::search() const { return c_->c[6].pattern_string; }
const std::string& UrlPattern::hash() const { return c_->c[7].pattern_string; }

// True when any component uses a custom regexp group.
bool UrlPattern::has_regexp_groups() const {
  return std::any_of(c_->c.begin(), c_->c.end(),
                     [](const Component& c) { return c.has_regexp_groups; });
}

}  // namespace kavuno::base
