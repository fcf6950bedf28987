/*
 * Turns an update server's response body into a ReleaseManifest and checks the publish date it
 * carries. parse_json builds a nlohmann tree through BoundedDom, which stops on input that nests
 * too deep or holds too many values. decode_manifest then accepts that tree either as an object
 * keyed by field name or as a six-element array in the order version, notes, pub_date, platforms,
 * url, signature, and gathers pointers to the raw values into Fields for decode_fields. Every
 * decoder returns an UpdateError of kind ManifestDecoding whose text names the offending value,
 * and decoding stops at the first failure.
 */
#include <fmt/format.h>

#include <charconv>

#include "plugins/updater/internal.hpp"

namespace kavuno::plugins::updater {
namespace {

using Kind = UpdateError::Kind;
using Json = nlohmann::json;

// Wraps a message as the one error kind this file reports, so any decoder here can return it
// directly.
std::unexpected<UpdateError> fail(std::string text) {
  return std::unexpected(UpdateError::make(Kind::ManifestDecoding, std::move(text)));
}

// Builds "invalid type: <found>, expected <what>"; e.g. the number 5 where a string belongs gives
// "invalid type: integer `5`, expected a string".
std::unexpected<UpdateError> wrong_type(const Json& v, std::string_view expected) {
  return fail(fmt::format("invalid type: {}, expected {}", detail::describe_json(v), expected));
}

// Any run of leading 'v' letters is dropped before parsing, so "vv1.2.0" parses as 1.2.0; on
// failure the parser's own message is passed through.
std::expected<base::Version, UpdateError> decode_version(const Json& v) {
  if (!v.is_string()) return wrong_type(v, "a string");
  std::string_view text = v.get_ref<const std::string&>();
  while (text.starts_with('v')) text.remove_prefix(1);
  auto parsed = base::parse_version(text);
  if (!parsed) return fail(parsed.error().message);
  return std::move(*parsed);
}

// An absent key (null pointer) and an explicit JSON null both decode as no value; anything else
// must be a string.
std::expected<std::optional<std::string>, UpdateError> decode_opt_string(const Json* v) {
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) return wrong_type(*v, "a string");
  return v->get<std::string>();
}

std::expected<base::Url, UpdateError> decode_url(const Json& v) {
  if (!v.is_string()) return wrong_type(v, "a string holding a URL");
  auto url = base::parse_url(v.get_ref<const std::string&>());
  if (!url) return fail(std::string(base::message(url.error())));
  return std::move(*url);
}

// Both keys must be present before either is decoded, so a platform lacking `signature` reports
// that even when its `url` is also malformed.
std::expected<ReleasePlatform, UpdateError> decode_platform(const Json& v) {
  if (!v.is_object()) return wrong_type(v, "a platform entry with `url` and `signature`");
  auto url = v.find("url");
  if (url == v.end()) return fail("missing field `url`");
  auto signature = v.find("signature");
  if (signature == v.end()) return fail("missing field `signature`");
  auto parsed = decode_url(*url);
  if (!parsed) return std::unexpected(parsed.error());
  if (!signature->is_string()) return wrong_type(*signature, "a string");
  return ReleasePlatform{std::move(*parsed), signature->get<std::string>()};
}

// Borrowed pointers into the parsed JSON, one per manifest field, null when the field was absent;
// they are valid only while the tree given to decode_manifest lives.
struct Fields {
  const Json* version = nullptr;
  const Json* notes = nullptr;
  const Json* pub_date = nullptr;
  const Json* platforms = nullptr;
  const Json* url = nullptr;
  const Json* signature = nullptr;
};

// Decodes in a fixed order (version, notes, pub_date, platforms, url, signature) and returns the
// first error met, so with several bad fields only the earliest is reported.
std::expected<ReleaseManifest, UpdateError> decode_fields(const Fields& f) {
  ReleaseManifest m;
  if (!f.version) return fail("missing field `version`");
  auto version = decode_version(*f.version);
  if (!version) return std::unexpected(version.error());
  m.version = std::move(*version);

  auto notes = decode_opt_string(f.notes);
  if (!notes) return std::unexpected(notes.error());
  m.notes = std::move(*notes);

  auto pub_date = decode_opt_string(f.pub_date);
  if (!pub_date) return std::unexpected(pub_date.error());
  m.pub_date = std::move(*pub_date);
  // A present pub_date must be full RFC 3339 date-time text; e.g. "2024-05-01" alone fails at the
  // missing time.
  if (const auto& date = m.pub_date; date.has_value()) {
    if (auto ok = check_rfc3339(*date); !ok)
      return fail(fmt::format("invalid value for `pub_date`: {}", ok.error()));
  }

  // Entries are collected as key/value pairs in the order the JSON object iterates; one bad entry
  // fails the whole manifest.
  if (f.platforms && !f.platforms->is_null()) {
    if (!f.platforms->is_object()) return wrong_type(*f.platforms, "a map of platforms");
    std::vector<std::pair<std::string, ReleasePlatform>> platforms;
    for (const auto& [key, value] : f.platforms->items()) {
      auto p = decode_platform(value);
      if (!p) return std::unexpected(p.error());
      platforms.emplace_back(key, std::move(*p));
    }
    m.platforms = std::move(platforms);
  }

  if (f.url && !f.url->is_null()) {
    auto url = decode_url(*f.url);
    if (!url) return std::unexpected(url.error());
    m.url = std::move(*url);
  }
  auto signature = decode_opt_string(f.signature);
  if (!signature) return std::unexpected(signature.error());
  m.signature = std::move(*signature);

  // With a platforms map no top-level url or signature is needed; without one both are required,
  // and url is checked first.
  if (!m.platforms) {
    if (!m.url) return fail("the `url` field was not set on the updater response");
    if (!m.signature) return fail("the `signature` field was not set on the updater response");
  }
  return m;
}

// nlohmann's own tree builder, stopped at the first array or object that would open deeper than
// kMaxJsonDepth and at the first value past kMaxJsonValues, so the tree stays near the body's
// size. (Its parser callback could bound the depth too, but then every closing brace scans the
// whole parent: quadratic in the number of elements.)
class BoundedDom {
 public:
  explicit BoundedDom(Json& out) : dom_(out) {}

  // Each scalar is counted first and forwarded to the real builder only while under the limit; a
  // false return makes sax_parse stop and return false.
  bool null() { return count() && dom_.null(); }
  bool boolean(bool v) { return count() && dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return count() && dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return count() && dom_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const Json::string_t& s) {
    return count() && dom_.number_float(v, s);
  }
  bool string(Json::string_t& v) { return count() && dom_.string(v); }
  bool binary(Json::binary_t& v) { return count() && dom_.binary(v); }
  // Keys are forwarded uncounted, so the limit covers values only, however many keys the objects
  // hold.
  bool key(Json::string_t& v) { return dom_.key(v); }
  bool start_object(std::size_t n) { return open() && dom_.start_object(n); }
  bool end_object() { return close() && dom_.end_object(); }
  bool start_array(std::size_t n) { return open() && dom_.start_array(n); }
  bool end_array() { return close() && dom_.end_array(); }
  // Throws the parser's error.
  bool parse_error(std::size_t pos, const std::string& token,
                   const nlohmann::detail::exception& e) {
    return dom_.parse_error(pos, token, e);
  }

  // Why the parse stopped early.
  std::string refusal() const {
    // depth_ passes kMaxJsonDepth only when open refused, so this tells which limit stopped the
    // parse.
    if (depth_ > kMaxJsonDepth)
      return fmt::format("the JSON nests deeper than {} levels", kMaxJsonDepth);
    return fmt::format("the JSON holds more than {} values", kMaxJsonValues);
  }

 private:
  // Counts every scalar and every opened array or object; the value that takes the total past
  // kMaxJsonValues is refused.
  bool count() { return ++values_ <= kMaxJsonValues; }
  // The count is checked before the depth, so when both would trip on the same value depth_ is
  // never raised and refusal reports the count.
  bool open() { return count() && ++depth_ <= kMaxJsonDepth; }
  // Closing needs no check: depth rises only in open, and the parser closes only what it opened.
  bool close() {
    --depth_;
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  int depth_ = 0;
  std::size_t values_ = 0;
};

// Reads exactly n ASCII digits at pos as a decimal number, or -1 if they run past the end or any
// is not a digit; e.g. digits("12:3", 0, 2) is 12 and digits("12:3", 2, 2) is -1.
int digits(std::string_view s, std::size_t pos, std::size_t n) {
  if (pos + n > s.size()) return -1;
  int value = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    value = value * 10 + (s[i] - '0');
  }
  return value;
}

}  // namespace

namespace detail {

// Strings are re-dumped with quotes and escapes, invalid UTF-8 replaced instead of throwing, so x
// becomes string "x"; arrays and objects are named only by kind.
std::string describe_json(const nlohmann::json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", v.dump());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.dump());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", v.dump());
    case Json::value_t::string:
      return fmt::format("string {}", v.dump(-1, ' ', false, Json::error_handler_t::replace));
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

}  // namespace detail

// A false return from sax_parse means BoundedDom hit a limit; syntax errors arrive as exceptions
// thrown through parse_error and are returned as their text.
std::expected<nlohmann::json, std::string> parse_json(std::string_view body) {
  Json json;
  BoundedDom dom(json);
  try {
    if (!Json::sax_parse(body, &dom)) return std::unexpected(dom.refusal());
  } catch (const Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return json;
}

std::expected<ReleaseManifest, UpdateError> decode_manifest(const nlohmann::json& json) {
  Fields f;
  // The array form is positional: exactly six elements, mapped to the Fields members in
  // declaration order.
  if (json.is_array()) {
    if (json.size() != 6)
      return fail(
          fmt::format("invalid length {}, expected a release manifest of 6 elements", json.size()));
    f = Fields{&json[0], &json[1], &json[2], &json[3], &json[4], &json[5]};
    return decode_fields(f);
  }
  if (!json.is_object()) return wrong_type(json, "a release manifest object");
  // Yields a pointer to the key's value or null when absent; a key holding JSON null still yields
  // a pointer, which the decoders treat like absence.
  auto at = [&](const char* key) -> const Json* {
    auto it = json.find(key);
    return it == json.end() ? nullptr : &*it;
  };
  f.version = at("version");
  if (const Json* name = at("name")) {
    // `name` is `version` under another key; both at once is one field given twice.
    if (f.version) return fail("duplicate field `version`");
    f.version = name;
  }
  f.notes = at("notes");
  f.pub_date = at("pub_date");
  f.platforms = at("platforms");
  f.url = at("url");
  f.signature = at("signature");
  return decode_fields(f);
}

// Checks strictly by position: four-digit year, then two-digit month, day, hour, minute and second
// at fixed offsets, an optional fraction of one or more digits, then Z or a ±HH:MM offset and
// nothing after; 'T' and 'Z' may be lower case.
std::expected<void, std::string> check_rfc3339(std::string_view s) {
  // full-date "T" partial-time time-offset, e.g. 2024-05-01T12:30:00.5+02:00
  int year = digits(s, 0, 4);
  if (year < 0) return std::unexpected("the 'year' component could not be parsed");
  if (s.size() <= 4 || s[4] != '-')
    return std::unexpected("a character literal was not valid after the year");
  int month = digits(s, 5, 2);
  if (month < 1 || month > 12) return std::unexpected("the 'month' component could not be parsed");
  if (s.size() <= 7 || s[7] != '-')
    return std::unexpected("a character literal was not valid after the month");
  int day = digits(s, 8, 2);
  static constexpr int month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Gregorian leap years, so 2024-02-29 passes but 2023-02-29 and 1900-02-29 fail.
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  int max_day = month_days[month - 1] + (month == 2 && leap ? 1 : 0);
  if (day < 1) return std::unexpected("the 'day' component could not be parsed");
  if (day > max_day) return std::unexpected("the 'day' component is out of range");
  if (s.size() <= 10 || (s[10] != 'T' && s[10] != 't'))
    return std::unexpected("a character literal was not valid after the date");
  int hour = digits(s, 11, 2);
  if (hour < 0 || hour > 23) return std::unexpected("the 'hour' component could not be parsed");
  if (s.size() <= 13 || s[13] != ':')
    return std::unexpected("a character literal was not valid after the hour");
  int minute = digits(s, 14, 2);
  if (minute < 0 || minute > 59)
    return std::unexpected("the 'minute' component could not be parsed");
  if (s.size() <= 16 || s[16] != ':')
    return std::unexpected("a character literal was not valid after the minute");
  int second = digits(s, 17, 2);
  if (second < 0 || second > 60)
    return std::unexpected("the 'second' component could not be parsed");
  // The fixed fields end at offset 19; the optional fraction and the required offset start here.
  std::size_t pos = 19;
  if (pos < s.size() && s[pos] == '.') {
    std::size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    if (pos == start) return std::unexpected("the 'subsecond' component could not be parsed");
  }
  // An offset is required, so "2024-05-01T12:30:00" fails here.
  if (pos >= s.size()) return std::unexpected("the 'offset' component could not be parsed");
  int offset_minutes = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int sign = s[pos] == '-' ? -1 : 1;
    int oh = digits(s, pos + 1, 2);
    if (oh < 0 || oh > 23)
      return std::unexpected("the 'offset hour' component could not be parsed");
    if (pos + 3 >= s.size() || s[pos + 3] != ':')
      return std::unexpected("a character literal was not valid after the offset hour");
    int om = digits(s, pos + 4, 2);
    if (om < 0 || om > 59)
      return std::unexpected("the 'offset minute' component could not be parsed");
    offset_minutes = sign * (oh * 60 + om);
    // Skips the sign, two hour digits, the colon and two minute digits.
    pos += 6;
  } else {
    return std::unexpected("the 'offset' component could not be parsed");
  }
  if (pos != s.size()) return std::unexpected("unexpected trailing characters");
  if (second == 60) {
    // A leap second only ends a UTC day.
    int utc = ((hour * 60 + minute - offset_minutes) % 1440 + 1440) % 1440;
    if (utc != 1439) return std::unexpected("the 'second' component is out of range");
  }
  return {};
}

}  // namespace kavuno::plugins::updater
