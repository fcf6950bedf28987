// The basic URL parser, the URL serializer and origins (WHATWG URL Standard).
#include "base/url.hpp"

#include <array>
#include <atomic>
#include <charconv>

#include "base/url_detail.hpp"
#include "base/utf8.hpp"

namespace kavuno::base {

using namespace url_detail;

// Maps each UrlError to its diagnostic text. The switch names every enumerator, so the fallback
// after it is reached only for a value outside the enum.
std::string_view message(UrlError e) {
  switch (e) {
    case UrlError::EmptyHost:
      return "empty host";
    case UrlError::IdnaError:
      return "invalid international domain name";
    case UrlError::InvalidPort:
      return "invalid port number";
    case UrlError::InvalidIpv4Address:
      return "invalid IPv4 address";
    case UrlError::InvalidIpv6Address:
      return "invalid IPv6 address";
    case UrlError::InvalidDomainCharacter:
      return "invalid domain character";
    case UrlError::RelativeUrlWithoutBase:
      return "relative URL without a base";
    case UrlError::RelativeUrlWithCannotBeABaseBase:
      return "relative URL with a cannot-be-a-base base";
    case UrlError::Overflow:
      return "URLs more than 4 GB are not supported";
    case UrlError::InvalidScheme:
      return "invalid scheme";
  }
  return "invalid URL";
}

// Only http, ws, https, wss and ftp have a default port. Any other scheme, "file" included, gives
// nullopt, so a port compared against it never matches and is kept.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

namespace {

// Switching on the length first means each scheme is compared with at most two literals. "file"
// counts as special here even though it has no default port.
bool is_special_scheme(std::string_view s) {
  switch (s.size()) {
    case 2:
      return s == "ws";
    case 3:
      return s == "wss" || s == "ftp";
    case 4:
      return s == "http" || s == "file";
    case 5:
      return s == "https";
    default:
      return false;
  }
}

// Accepts "|" as well as ":" as the second byte, so "C|" and "C:" both qualify; the normalized
// form below accepts only ":".
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && s[1] == ':';
}
// True for a drive letter alone or one followed by a path, query or fragment start: "c|/foo" and
// "C:" qualify, "c:foo" does not.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// Only `a` is lowered, so `b` must already be lower case; every literal passed here is. For
// example, "%2E" matches "%2e".
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != b[i]) return false;
  return true;
}
bool is_single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

// The first segment of a serialized path ("" when there is none).
std::string_view first_segment(std::string_view path) {
  // Assumes a non-empty path starts with "/". When there is no second slash, find gives npos and
  // npos - 1 makes substr take the rest: "/C:" and "/C:/x" both give "C:".
  if (path.empty()) return {};
  return path.substr(1, path.find('/', 1) - 1);
}

// Drops the last segment together with its slash: "/a/b" becomes "/a", and "/a" becomes "". An
// empty path has no slash, so it is left unchanged. A file URL's lone drive letter is never
// removed.
void shorten_path(Url& url) {
  auto& path = url.path;
  // A lone drive letter: "/C:".
  if (url.scheme == "file" && path.size() == 3 &&
      is_normalized_windows_drive_letter(std::string_view(path).substr(1)))
    return;
  if (auto slash = path.rfind('/'); slash != std::string::npos) path.resize(slash);
}

bool is_tab_or_newline(char c) { return c == '\t' || c == '\n' || c == '\r'; }
bool is_scheme_char(int c) { return is_ascii_alnum(c) || c == '+' || c == '-' || c == '.'; }

// The value at() gives for any index outside the input. It is distinct from every byte value,
// which at() returns as 0..255.
constexpr int kEof = -1;

// Delimiter classes of the states that copy runs of input.
constexpr unsigned kSlash = 1, kBackslash = 2, kQueryOrFragment = 4, kAt = 8, kHostPunct = 16;
// Each delimiter byte maps to one class bit, so find_delimiter can test a byte against any set of
// classes with a single mask. All other bytes are 0.
constexpr std::array<std::uint8_t, 256> kDelimiters = [] {
  std::array<std::uint8_t, 256> t{};
  t['/'] = kSlash;
  t['\\'] = kBackslash;
  t['?'] = t['#'] = kQueryOrFragment;
  t['@'] = kAt;
  t[':'] = t['['] = t[']'] = kHostPunct;
  return t;
}();

// What the path state stops at: a byte to encode, a segment's end, the end of the path, and the
// first byte of a segment that could be "." or ".." (or their "%2e" forms).
constexpr unsigned kPathEncode = 1, kPathSlash = 2, kPathBackslash = 4, kPathEnd = 8,
                   kPathDotOrPercent = 16;
// A byte can carry several bits, hence the |=. Bytes in the path percent-encode set get
// kPathEncode first, and the structural bits are added on top.
constexpr std::array<std::uint8_t, 256> kPathBytes = [] {
  std::array<std::uint8_t, 256> t{};
  for (int b = 0; b < 256; ++b)
    if (kEncodeTable[b] & (1u << static_cast<int>(EncodeSet::Path))) t[b] = kPathEncode;
  t['/'] |= kPathSlash;
  t['\\'] |= kPathBackslash;
  t['?'] |= kPathEnd;
  t['#'] |= kPathEnd;
  t['.'] |= kPathDotOrPercent;
  t['%'] |= kPathDotOrPercent;
  return t;
}();

// The same two bytes that carry kPathDotOrPercent.
bool may_start_dot_segment(char c) { return c == '.' || c == '%'; }

class Parser {
 public:
  // A fresh parse strips bytes up to 0x20 from both ends. Tabs and newlines are removed
  // everywhere, and invalid UTF-8 is replaced via utf8_lossy. When any of this needs a copy, in_
  // views owned_ rather than the caller's text.
  Parser(std::string_view input, const Url* base, Url& url, std::optional<UrlState> override)
      : base_(base), url_(url), override_(override) {
    // Trimming applies only to a fresh parse; tabs and newlines are always removed.
    if (!override_) {
      while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20)
        input.remove_prefix(1);
      while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20)
        input.remove_suffix(1);
    }
    // Branch-free so the compiler can vectorize the scan.
    unsigned char high = 0, needs_copy = 0;
    // OR-ing every byte into `high` makes high < 0x80 exactly when the input is pure ASCII, so
    // UTF-8 validation is skipped for it.
    for (char ch : input) {
      auto b = static_cast<unsigned char>(ch);
      high |= b;
      needs_copy |= static_cast<unsigned char>((b == '\t') | (b == '\n') | (b == '\r'));
    }
    bool valid = high < 0x80 || is_valid_utf8(input);
    if (needs_copy || !valid) {
      if (!valid) {
        owned_ = utf8_lossy(input);
        input = owned_;
      }
      // The cleaned text is built in a separate string because `input` may still view owned_ while
      // it is being read.
      std::string cleaned;
      cleaned.reserve(input.size());
      for (char c : input)
        if (!is_tab_or_newline(c)) cleaned.push_back(c);
      owned_ = std::move(cleaned);
      input = owned_;
    }
    in_ = input;
    state_ = override_ ? *override_ : UrlState::SchemeStart;
    // For a fresh parse the URL's scheme is still empty, so this is false until set_scheme runs.
    // For an override it reflects the existing URL.
    special_ = is_special_scheme(url_.scheme);
  }

  // nullopt on success (including an early stop of a state override).
  std::optional<UrlError> run();

 private:
  // pointer_ can be -1 after the Scheme state restarts, or the input's size at the end. Both fall
  // outside the input and read as kEof.
  int at(std::ptrdiff_t i) const {
    return i >= 0 && static_cast<std::size_t>(i) < in_.size()
               ? static_cast<unsigned char>(in_[static_cast<std::size_t>(i)])
               : kEof;
  }
  std::string_view remaining() const {
    // The input after the current byte; empty once the pointer is at or past the last byte.
    auto start = static_cast<std::size_t>(pointer_ + 1);
    return start <= in_.size() ? in_.substr(start) : std::string_view{};
  }
  std::string_view from_pointer() const {
    auto start = static_cast<std::size_t>(pointer_);
    return start <= in_.size() ? in_.substr(start) : std::string_view{};
  }
  bool special() const { return special_; }
  // The index of the first byte from `from` on in one of the `classes`, or the input's size. A
  // backslash counts as a slash in special URLs.
  std::size_t find_delimiter(std::ptrdiff_t from, unsigned classes) const {
    // The scan starts at `from` and stops at the first byte whose class bit is in `classes`.
    // Backslash is added only for special URLs.
    if (special_ && (classes & kSlash)) classes |= kBackslash;
    auto i = static_cast<std::size_t>(from);
    while (i < in_.size() && !(kDelimiters[static_cast<unsigned char>(in_[i])] & classes)) ++i;
    return i;
  }
  // The host state's buffer: the input from `start_` up to the pointer.
  std::string_view host_text() const {
    // Empty before the host state has seen its first host byte (start_ is -1 then).
    if (start_ < 0) return {};
    return in_.substr(static_cast<std::size_t>(start_),
                      static_cast<std::size_t>(pointer_ - start_));
  }
  void set_scheme(std::string scheme) {
    // Every scheme change goes through here, so special_ never lags behind url_.scheme.
    url_.scheme = std::move(scheme);
    special_ = is_special_scheme(url_.scheme);
  }
  // Opens the path segment the path state writes into: it goes straight into the URL's path.
  void open_segment() {
    // segment_ records the index of the "/" that begins the new segment, and close_segment later
    // reads the segment from there.
    segment_ = url_.path.size();
    url_.path.push_back('/');
  }
  void close_segment(bool slash);
  void copy_path_run();
  void copy_authority_from_base() {
    // Copies the base's credentials, host and port together; callers use it when a reference keeps
    // the base's authority.
    url_.username = base_->username;
    url_.password = base_->password;
    url_.host = base_->host;
    url_.port = base_->port;
  }

  // Null when parsing without a base or with a state override.
  const Url* base_;
  // Written in place; under a state override it is the caller's URL, so an early error leaves it
  // partly changed.
  Url& url_;
  std::optional<UrlState> override_;
  std::string owned_;
  std::string_view in_;
  UrlState state_;
  // Collects the scheme, the port digits and the file host; each of these states clears it when
  // done.
  std::string buffer_;
  bool special_ = false;  // is_special_scheme(url_.scheme), kept in step with it
  bool at_sign_seen_ = false, inside_brackets_ = false, password_token_seen_ = false;
  // Signed so a state can step back to -1 and have the loop's increment bring it to 0.
  std::ptrdiff_t pointer_ = 0;
  std::ptrdiff_t start_ = -1;  // where the authority or host state's buffer starts; -1 before
  static constexpr std::size_t kNoSegment = std::string::npos;
  std::size_t segment_ = kNoSegment;  // where the open path segment's "/" is in the URL's path
};

// The end of a path segment: a dot segment is undone, anything else stays as written.
void Parser::close_segment(bool slash) {
  // If the path state reached the end without opening a segment, an empty one is opened so that
  // "a/" keeps its trailing empty segment. Take "/a/b/..": at is 4, the path is resized to "/a/b",
  // and shorten_path leaves "/a". Without a following slash a "/" is added, giving "/a/". With
  // one, the next segment supplies its own "/", so "/a/b/../c" ends as "/a/c".
  if (segment_ == kNoSegment) open_segment();
  const std::size_t at = segment_;
  segment_ = kNoSegment;
  const std::string_view segment = std::string_view(url_.path).substr(at + 1);
  if (is_double_dot(segment)) {
    url_.path.resize(at);
    shorten_path(url_);
    if (!slash) url_.path.push_back('/');
  } else if (is_single_dot(segment)) {
    // A "." at the end leaves an empty segment: "/a/." becomes "/a/". Followed by a slash it
    // vanishes entirely: "/a/./b" becomes "/a/b".
    url_.path.resize(slash ? at : at + 1);
  } else if (at == 0 && is_windows_drive_letter(segment) && url_.scheme == "file") {
    // Index 2 is the drive letter's second byte in "/C|", so the first segment is normalized to
    // "/C:".
    url_.path[2] = ':';
  }
}

// Copies the open segment's bytes, encoding as it goes, up to the next byte the path state must
// see. Segments that cannot be dot segments are taken whole, slashes and all, so a long path
// costs about what its bytes cost; a segment that could be one (or a drive letter to rewrite)
// has its end handled by the path state.
void Parser::copy_path_run() {
  // Plain mode is used only when the segment was just opened, its first byte cannot start a dot
  // segment, and it is not a file URL's first segment, which may be a drive letter. In plain mode
  // slashes are copied, backslashes in special URLs become "/", and a "." or "%" right after a
  // separator ends the run. Otherwise the run stops at the next slash, so close_segment can judge
  // the segment.
  const std::size_t n = in_.size();
  const auto from = static_cast<std::size_t>(pointer_);
  // Only a segment opened here, and so still empty, is known from its first byte.
  const bool plain = url_.path.size() == segment_ + 1 && !may_start_dot_segment(in_[from]) &&
                     !(segment_ == 0 && url_.scheme == "file");
  // Under a state override, "?" and "#" belong to the path, so they do not stop the run.
  unsigned stop = kPathEncode | (special_ ? kPathBackslash : 0u) | (override_ ? 0u : kPathEnd);
  stop |= plain ? kPathDotOrPercent : kPathSlash;
  std::size_t i = from, run = from;
  while (true) {
    while (i < n && !(kPathBytes[static_cast<unsigned char>(in_[i])] & stop)) ++i;
    if (i == n) break;
    const auto b = static_cast<unsigned char>(in_[i]);
    const unsigned kind = kPathBytes[b] & stop;
    if (kind & kPathDotOrPercent) {
      // Past `from`, so there is a byte before it; a segment starting here stops the run.
      const char before = in_[i - 1];
      if (before == '/' || (special_ && before == '\\')) break;
      ++i;
      continue;
    }
    if (kind & kPathBackslash) {
      if (!plain) break;
      url_.path.append(in_.data() + run, i - run);
      url_.path.push_back('/');
      run = ++i;
      continue;
    }
    if (kind & (kPathSlash | kPathEnd)) break;
    url_.path.append(in_.data() + run, i - run);
    append_percent_encoded_byte(url_.path, b);
    run = ++i;
  }
  url_.path.append(in_.data() + run, i - run);
  // The last "/" written opens the segment the path state will close. pointer_ is set just before
  // the stopping byte, so the loop's increment lands on it; for "a/b/../c" the run copies "a/b/"
  // and stops on the ".".
  segment_ = url_.path.rfind('/');
  pointer_ = static_cast<std::ptrdiff_t>(i) - 1;
}

std::optional<UrlError> Parser::run() {
  using S = UrlState;
  // Each pass reads one byte, and states that need to reread it step pointer_ back. The end of
  // input is seen as kEof exactly when pointer_ equals the size.
  for (;; ++pointer_) {
    const int c = at(pointer_);
    switch (state_) {
      case S::SchemeStart:
        // The first scheme byte must be a letter. Otherwise a fresh parse rereads the same byte as
        // a schemeless reference, and an override fails.
        if (is_ascii_alpha(c)) {
          buffer_.push_back(ascii_lower(static_cast<char>(c)));
          state_ = S::Scheme;
        } else if (!override_) {
          state_ = S::NoScheme;
          --pointer_;
        } else {
          return UrlError::InvalidScheme;
        }
        break;

      case S::Scheme:
        if (is_scheme_char(c)) {
          // The rest of the scheme in one go.
          auto end = static_cast<std::size_t>(pointer_);
          while (end < in_.size() && is_scheme_char(static_cast<unsigned char>(in_[end]))) ++end;
          const auto from = buffer_.size();
          buffer_.append(in_.substr(pointer_, end - pointer_));
          for (auto i = from; i < buffer_.size(); ++i) buffer_[i] = ascii_lower(buffer_[i]);
          pointer_ = static_cast<std::ptrdiff_t>(end) - 1;
        } else if (c == ':') {
          // Each of these returns report success but leave the URL as it was: the setter may not
          // switch between special and non-special, give a file URL credentials or a port, or
          // change a file URL whose host is empty.
          if (override_) {
            bool buffer_special = is_special_scheme(buffer_);
            if (special() != buffer_special) return std::nullopt;
            if ((url_.has_credentials() || url_.port) && buffer_ == "file") return std::nullopt;
            if (url_.scheme == "file" && url_.host && url_.host->empty()) return std::nullopt;
          }
          set_scheme(std::move(buffer_));
          buffer_.clear();
          if (override_) {
            if (url_.port && url_.port == default_port(url_.scheme)) url_.port.reset();
            return std::nullopt;
          }
          if (url_.scheme == "file") {
            state_ = S::File;
          } else if (special() && base_ && base_->scheme == url_.scheme) {
            state_ = S::SpecialRelativeOrAuthority;
          } else if (special()) {
            state_ = S::SpecialAuthoritySlashes;
          } else if (remaining().starts_with('/')) {
            state_ = S::PathOrAuthority;
            ++pointer_;
          } else {
            url_.has_opaque_path = true;
            url_.path.clear();
            state_ = S::OpaquePath;
          }
        } else if (!override_) {
          // "foo/bar" and an input without any ":" are reread from the start as a relative
          // reference; -1 becomes 0 after the loop's increment.
          buffer_.clear();
          state_ = S::NoScheme;
          pointer_ = -1;
        } else {
          return UrlError::InvalidScheme;
        }
        break;

      case S::NoScheme:
        if (!base_) return UrlError::RelativeUrlWithoutBase;
        // A base with an opaque path accepts only a fragment-only reference such as "#x", which
        // keeps the base's path and query. The "#" itself is skipped because the state changes
        // without stepping back.
        if (base_->has_opaque_path && c != '#') return UrlError::RelativeUrlWithCannotBeABaseBase;
        if (base_->has_opaque_path) {
          set_scheme(base_->scheme);
          url_.has_opaque_path = true;
          url_.path = base_->path;
          url_.query = base_->query;
          url_.fragment = std::string();
          state_ = S::Fragment;
        } else if (base_->scheme != "file") {
          state_ = S::Relative;
          --pointer_;
        } else {
          state_ = S::File;
          --pointer_;
        }
        break;

      case S::SpecialRelativeOrAuthority:
        // Two slashes start an authority, and the second slash is consumed; anything else is
        // resolved against the base.
        if (c == '/' && remaining().starts_with('/')) {
          state_ = S::SpecialAuthorityIgnoreSlashes;
          ++pointer_;
        } else {
          state_ = S::Relative;
          --pointer_;
        }
        break;

      case S::PathOrAuthority:
        if (c == '/') {
          state_ = S::Authority;
        } else {
          state_ = S::Path;
          --pointer_;
        }
        break;

      case S::Relative:
        set_scheme(base_->scheme);
        if (c == '/' || (special() && c == '\\')) {
          state_ = S::RelativeSlash;
        } else {
          copy_authority_from_base();
          url_.path = base_->path;
          url_.query = base_->query;
          if (c == '?') {
            url_.query = std::string();
            state_ = S::Query;
          } else if (c == '#') {
            url_.fragment = std::string();
            state_ = S::Fragment;
          } else if (c != kEof) {
            url_.query.reset();
            shorten_path(url_);
            state_ = S::Path;
            --pointer_;
          }
        }
        break;

      case S::RelativeSlash:
        if (special() && (c == '/' || c == '\\')) {
          state_ = S::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state_ = S::Authority;
        } else {
          copy_authority_from_base();
          state_ = S::Path;
          --pointer_;
        }
        break;

      case S::SpecialAuthoritySlashes:
        // Missing slashes are tolerated: in "http:h" the "h" is stepped back over and read as the
        // authority.
        if (c == '/' && remaining().starts_with('/')) {
          state_ = S::SpecialAuthorityIgnoreSlashes;
          ++pointer_;
        } else {
          state_ = S::SpecialAuthorityIgnoreSlashes;
          --pointer_;
        }
        break;

      case S::SpecialAuthorityIgnoreSlashes:
        // Any run of slashes and backslashes before the authority is skipped.
        if (c != '/' && c != '\\') {
          state_ = S::Authority;
          --pointer_;
        }
        break;

      case S::Authority:
        // The buffer is always the input from `start_` on, so it is read in place.
        if (start_ < 0) start_ = pointer_;
        // A later "@" means the earlier one was data, so it is encoded into the current field.
        // Bytes before the first ":" go to the username and the rest to the password. "a:b@c@h"
        // gives username "a", password "b%40c" and host "h".
        if (c == '@') {
          if (at_sign_seen_) (password_token_seen_ ? url_.password : url_.username) += "%40";
          at_sign_seen_ = true;
          for (char b : in_.substr(start_, pointer_ - start_)) {
            if (b == ':' && !password_token_seen_) {
              password_token_seen_ = true;
              continue;
            }
            std::string& target = password_token_seen_ ? url_.password : url_.username;
            auto ub = static_cast<unsigned char>(b);
            if (in_set(ub, EncodeSet::Userinfo))
              append_percent_encoded_byte(target, ub);
            else
              target.push_back(b);
          }
          start_ = pointer_ + 1;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (at_sign_seen_ && pointer_ == start_) return UrlError::EmptyHost;
          pointer_ = start_ - 1;
          start_ = -1;
          state_ = S::Host;
        } else {
          // Everything up to the next delimiter in one go.
          const auto end = find_delimiter(pointer_ + 1, kSlash | kQueryOrFragment | kAt);
          pointer_ = static_cast<std::ptrdiff_t>(end) - 1;
        }
        break;

      case S::Host:
      case S::Hostname:
        if (override_ && url_.scheme == "file") {
          --pointer_;
          state_ = S::FileHost;
        } else if (c == ':' && !inside_brackets_) {
          const auto text = host_text();
          if (text.empty()) return UrlError::EmptyHost;
          if (override_ == S::Hostname) return UrlError::InvalidDomainCharacter;
          auto host = parse_host(text, !special());
          if (!host) return host.error();
          url_.host = std::move(*host);
          state_ = S::Port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          const auto text = host_text();
          --pointer_;
          if (special() && text.empty()) return UrlError::EmptyHost;
          // A setter may not empty the host while credentials or a port still need one.
          if (override_ && text.empty() && (url_.has_credentials() || url_.port))
            return UrlError::EmptyHost;
          auto host = parse_host(text, !special());
          if (!host) return host.error();
          url_.host = std::move(*host);
          state_ = S::PathStart;
          if (override_) return std::nullopt;
        } else {
          // find_delimiter stops at each ":", "[" and "]", so the bracket flag sees every bracket.
          if (start_ < 0) start_ = pointer_;
          if (c == '[') inside_brackets_ = true;
          if (c == ']') inside_brackets_ = false;
          // Plain host characters up to the next one that matters, in one go.
          const auto end = find_delimiter(pointer_ + 1, kSlash | kQueryOrFragment | kHostPunct);
          pointer_ = static_cast<std::ptrdiff_t>(end) - 1;
        }
        break;

      case S::Port:
        if (is_ascii_digit(c)) {
          buffer_.push_back(static_cast<char>(c));
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\') ||
                   override_) {
          if (!buffer_.empty()) {
            std::uint32_t port = 0;
            for (char d : buffer_) {
              port = port * 10 + static_cast<std::uint32_t>(d - '0');
              if (port > 65535) return UrlError::InvalidPort;
            }
            auto p = static_cast<std::uint16_t>(port);
            if (default_port(url_.scheme) == p)
              url_.port.reset();
            else
              url_.port = p;
            if (override_) return std::nullopt;
            buffer_.clear();
          }
          if (override_) return UrlError::InvalidPort;
          state_ = S::PathStart;
          --pointer_;
        } else {
          return UrlError::InvalidPort;
        }
        break;

      case S::File:
        set_scheme("file");
        // Each file URL starts with the empty host and replaces it only from the base or a parsed
        // host.
        url_.host = std::string();
        if (c == '/' || c == '\\') {
          state_ = S::FileSlash;
        } else if (base_ && base_->scheme == "file") {
          url_.host = base_->host;
          url_.path = base_->path;
          url_.query = base_->query;
          if (c == '?') {
            url_.query = std::string();
            state_ = S::Query;
          } else if (c == '#') {
            url_.fragment = std::string();
            state_ = S::Fragment;
          } else if (c != kEof) {
            url_.query.reset();
            if (!starts_with_windows_drive_letter(from_pointer()))
              shorten_path(url_);
            else
              url_.path.clear();
            state_ = S::Path;
            --pointer_;
          }
        } else {
          state_ = S::Path;
          --pointer_;
        }
        break;

      case S::FileSlash:
        if (c == '/' || c == '\\') {
          state_ = S::FileHost;
        } else {
          if (base_ && base_->scheme == "file") {
            url_.host = base_->host;
            const auto drive = first_segment(base_->path);
            if (!starts_with_windows_drive_letter(from_pointer()) &&
                is_normalized_windows_drive_letter(drive)) {
              url_.path.push_back('/');
              url_.path.append(drive);
            }
          }
          state_ = S::Path;
          --pointer_;
        }
        break;

      case S::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --pointer_;
          if (!override_ && is_windows_drive_letter(buffer_)) {
            // The buffer is the path's first segment.
            open_segment();
            url_.path.append(buffer_);
            buffer_.clear();
            state_ = S::Path;
          } else if (buffer_.empty()) {
            url_.host = std::string();
            if (override_) return std::nullopt;
            state_ = S::PathStart;
          } else {
            auto host = parse_host(buffer_, !special());
            if (!host) return host.error();
            // "localhost" is stored as the empty host.
            if (*host == "localhost") host->clear();
            url_.host = std::move(*host);
            if (override_) return std::nullopt;
            buffer_.clear();
            state_ = S::PathStart;
          }
        } else {
          buffer_.push_back(static_cast<char>(c));
        }
        break;

      case S::PathStart:
        // A special URL's leading "/" or "\" is consumed here, and any other byte is reread as the
        // start of the path.
        if (special()) {
          state_ = S::Path;
          if (c != '/' && c != '\\') --pointer_;
        } else if (!override_ && c == '?') {
          url_.query = std::string();
          state_ = S::Query;
        } else if (!override_ && c == '#') {
          url_.fragment = std::string();
          state_ = S::Fragment;
        } else if (c != kEof) {
          state_ = S::Path;
          if (c != '/') --pointer_;
        } else if (override_ && !url_.host) {
          // Under an override, a URL with no host gets a path of one empty segment, "/".
          url_.path.push_back('/');
        }
        break;

      case S::Path: {
        const bool slash = c == '/' || (special() && c == '\\');
        // "?" and "#" end the path only in a fresh parse; under an override they are path bytes.
        if (c == kEof || slash || (!override_ && (c == '?' || c == '#'))) {
          close_segment(slash);
          if (c == '?') {
            url_.query = std::string();
            state_ = S::Query;
          }
          if (c == '#') {
            url_.fragment = std::string();
            state_ = S::Fragment;
          }
        } else {
          if (segment_ == kNoSegment) open_segment();
          copy_path_run();
        }
        break;
      }

      case S::OpaquePath:
        if (url_.path.empty()) url_.has_opaque_path = true;  // an override on a URL without one
        if (c == '?') {
          url_.query = std::string();
          state_ = S::Query;
        } else if (c == '#') {
          url_.fragment = std::string();
          state_ = S::Fragment;
        } else if (c == ' ') {
          // A space just before "?" or "#" is stored as "%20"; any other space is kept as is.
          auto rest = remaining();
          if (rest.starts_with('?') || rest.starts_with('#'))
            url_.path += "%20";
          else
            url_.path.push_back(' ');
        } else if (c != kEof) {
          // Up to the next space, query or fragment in one go.
          auto end = in_.find_first_of(" ?#", static_cast<std::size_t>(pointer_));
          if (end == in_.npos) end = in_.size();
          append_percent_encoded(url_.path, in_.substr(pointer_, end - pointer_),
                                 EncodeSet::C0Control);
          pointer_ = static_cast<std::ptrdiff_t>(end) - 1;
        }
        break;

      case S::Query:
        if (!url_.query) url_.query.emplace();
        if ((!override_ && c == '#') || c == kEof) {
          if (c == '#') {
            url_.fragment = std::string();
            state_ = S::Fragment;
          }
        } else {
          // Encoding is per byte, so the run up to the fragment goes straight into the query.
          auto end = override_ ? in_.npos : in_.find('#', pointer_);
          if (end == in_.npos) end = in_.size();
          append_percent_encoded(*url_.query, in_.substr(pointer_, end - pointer_),
                                 special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
          pointer_ = static_cast<std::ptrdiff_t>(end) - 1;
        }
        break;

      case S::Fragment:
        if (!url_.fragment) url_.fragment.emplace();
        if (c != kEof) {
          // The rest of the input is the fragment; moving the pointer to the end stops the loop.
          append_percent_encoded(*url_.fragment, in_.substr(pointer_), EncodeSet::Fragment);
          pointer_ = static_cast<std::ptrdiff_t>(in_.size());
        }
        break;
    }
    // A state that stepped back at the end runs again on the end.
    if (pointer_ >= static_cast<std::ptrdiff_t>(in_.size())) break;
  }
  return std::nullopt;
}

std::expected<Url, UrlError> basic_parse(std::string_view input, const Url* base) {
  // Indexes are kept to 32 bits, so longer input is refused before any work is done.
  if (input.size() > UINT32_MAX) return std::unexpected(UrlError::Overflow);
  Url url;
  Parser parser(input, base, url, std::nullopt);
  // On failure the partly built URL is discarded.
  if (auto err = parser.run()) return std::unexpected(*err);
  return url;
}

}  // namespace

// --- Url ---

bool Url::is_special() const { return is_special_scheme(scheme); }

std::string Url::href_without_fragment() const {
  std::string out;
  // The estimate allows ":", "@", "//", a ":" plus up to five port digits, a possible "/." and
  // "?". The fragment is reserved too, so href() can append to the same buffer.
  std::size_t size = scheme.size() + 1 + username.size() + password.size() + 2 +
                     (host ? host->size() + 2 : 0) + 6 + path.size() + 2 +
                     (query ? query->size() + 1 : 0);
  out.reserve(size + (fragment ? fragment->size() + 1 : 0));
  out += scheme;
  out.push_back(':');
  if (host) {
    out += "//";
    if (has_credentials()) {
      out += username;
      if (!password.empty()) {
        out.push_back(':');
        out += password;
      }
      out.push_back('@');
    }
    out += *host;
    if (port) {
      out.push_back(':');
      out += std::to_string(*port);
    }
  }
  // A path whose first segment is empty would read as a host.
  if (!host && !has_opaque_path && path.starts_with("//")) out += "/.";
  out += path;
  if (query) {
    out.push_back('?');
    out += *query;
  }
  return out;
}

std::string Url::href() const {
  // Returning the string by value keeps its capacity, so the fragment reservation made in
  // href_without_fragment is used.
  std::string out = href_without_fragment();
  if (fragment) {
    out.push_back('#');
    out += *fragment;
  }
  return out;
}

std::string Url::protocol() const { return scheme + ":"; }

std::string Url::host_port() const {
  // Empty when there is no host; the port is shown only when the URL has one.
  if (!host) return {};
  if (!port) return *host;
  return *host + ":" + std::to_string(*port);
}

std::string Url::hostname() const { return host.value_or(std::string()); }

std::string Url::port_text() const { return port ? std::to_string(*port) : std::string(); }

std::string Url::pathname() const { return path; }

std::string Url::search() const {
  if (!query || query->empty()) return {};
  return "?" + *query;
}

std::string Url::hash() const {
  // As with search(), an absent and an empty fragment both give "".
  if (!fragment || fragment->empty()) return {};
  return "#" + *fragment;
}

Origin Url::origin() const {
  // A blob URL's origin is that of its path parsed as a URL, but only for http and https. Other
  // schemes, "file" included, get a new opaque origin.
  if (scheme == "blob") {
    auto inner = basic_parse(pathname(), nullptr);
    if (inner && (inner->scheme == "http" || inner->scheme == "https")) return inner->origin();
    return Origin::opaque();
  }
  if (scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp")
    return Origin::tuple(scheme, host.value_or(std::string()), port);
  return Origin::opaque();
}

void Url::set_fragment(std::optional<std::string_view> text) {
  if (!text) {
    fragment.reset();
    return;
  }
  std::string out;
  out.reserve(text->size());
  // Fragment text is encoded the same way the fragment state encodes it.
  append_percent_encoded(out, *text, EncodeSet::Fragment);
  fragment = std::move(out);
}

// --- Origin ---

Origin Origin::tuple(std::string scheme, std::string host, std::optional<std::uint16_t> port) {
  Origin o;
  if (port && port == default_port(scheme)) port.reset();
  o.scheme_ = std::move(scheme);
  o.host_ = std::move(host);
  o.port_ = port;
  return o;
}

Origin Origin::opaque() {
  // The counter starts at 1 so 0 keeps meaning "not opaque". Relaxed order suffices because only
  // the uniqueness of fetch_add's result matters, even across threads.
  static std::atomic<std::uint64_t> next{1};
  Origin o;
  o.opaque_id_ = next.fetch_add(1, std::memory_order_relaxed);
  return o;
}

std::string Origin::serialize() const {
  if (is_opaque()) return "null";
  std::string out;
  // Reserves room for "://" and for ":" with up to five port digits.
  out.reserve(scheme_.size() + 3 + host_.size() + 6);
  out += scheme_;
  out += "://";
  out += host_;
  if (port_) {
    out.push_back(':');
    out += std::to_string(*port_);
  }
  return out;
}

bool operator==(const Origin& a, const Origin& b) {
  // A tuple origin's id is 0 and an opaque one's is never 0, so the two never match. Two opaque
  // origins match only if one was copied from the other.
  if (a.is_opaque() || b.is_opaque()) return a.opaque_id_ == b.opaque_id_;
  return a.scheme_ == b.scheme_ && a.host_ == b.host_ && a.port_ == b.port_;
}

// --- Entry points ---

std::expected<Url, UrlError> parse_url(std::string_view input) {
  // Without a base, any relative reference fails with RelativeUrlWithoutBase.
  return basic_parse(input, nullptr);
}

std::expected<Url, UrlError> parse_url(std::string_view input, const Url& base) {
  return basic_parse(input, &base);
}

bool parse_with_state_override(std::string_view input, Url& url, UrlState state_override) {
  // No base and no trimming apply. A setter's early stop also counts as success, even when the URL
  // was left unchanged.
  Parser parser(input, nullptr, url, state_override);
  return !parser.run().has_value();
}

}  // namespace kavuno::base
