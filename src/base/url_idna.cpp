// "Domain to ASCII": UTS #46 processing with Transitional_Processing off, CheckHyphens off,
// CheckBidi and CheckJoiners on, UseSTD3ASCIIRules off and VerifyDnsLength off.
//
// libidn2 supplies the UTS #46 mapping table, but its public calls add IDNA2008 rules the URL
// Standard does not want (hyphen rules, disallowed symbols, length limits). So it is only asked
// to map short runs of code points, in transitional mode (the mode that skips the IDNA2008
// checks), wrapped so its own label checks cannot fire. The four deviation characters never
// reach it. Normalisation, the validity criteria and Punycode are done here, with libunistring
// for the Unicode properties.
#include <idn2.h>
#include <unictype.h>
#include <uninorm.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/url.hpp"
#include "base/url_detail.hpp"
#include "base/utf8.hpp"

namespace kavuno::base {

using namespace url_detail;

namespace {

using U32 = std::u32string;

// UTF-8 to code points; ill-formed sequences become U+FFFD, as the URL Standard's decoder does.
U32 utf8_decode(std::string_view in) {
  U32 out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size();) {
    const Utf8Step step = utf8_next(in, i);
    out.push_back(step.code_point);
    i += step.length;
  }
  return out;
}

void utf8_append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

// Punycode (RFC 3492).
constexpr std::uint32_t kBase = 36, kTmin = 1, kTmax = 26, kSkew = 38, kDamp = 700,
                        kInitialBias = 72, kInitialN = 128;

std::uint32_t adapt(std::uint32_t delta, std::uint32_t numpoints, bool first) {
  delta = first ? delta / kDamp : delta / 2;
  delta += delta / numpoints;
  std::uint32_t k = 0;
  while (delta > ((kBase - kTmin) * kTmax) / 2) {
    delta /= kBase - kTmin;
    k += kBase;
  }
  return k + (kBase - kTmin + 1) * delta / (delta + kSkew);
}

char encode_digit(std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); }

std::optional<std::string> punycode_encode(const U32& in) {
  std::string out;
  for (char32_t c : in)
    if (c < 0x80) out.push_back(static_cast<char>(c));
  const std::uint32_t b = static_cast<std::uint32_t>(out.size());
  std::uint32_t h = b;
  if (b > 0) out.push_back('-');
  std::uint32_t n = kInitialN, delta = 0, bias = kInitialBias;
  const auto total = static_cast<std::uint32_t>(in.size());
  while (h < total) {
    std::uint32_t m = UINT32_MAX;
    for (char32_t c : in)
      if (c >= n && c < m) m = c;
    if (static_cast<std::uint64_t>(m - n) * (h + 1) > UINT32_MAX - delta) return std::nullopt;
    delta += (m - n) * (h + 1);
    n = m;
    for (char32_t c : in) {
      if (c < n && ++delta == 0) return std::nullopt;
      if (c == n) {
        std::uint32_t q = delta;
        for (std::uint32_t k = kBase;; k += kBase) {
          std::uint32_t t = k <= bias ? kTmin : (k >= bias + kTmax ? kTmax : k - bias);
          if (q < t) break;
          out.push_back(encode_digit(t + (q - t) % (kBase - t)));
          q = (q - t) / (kBase - t);
        }
        out.push_back(encode_digit(q));
        bias = adapt(delta, h + 1, h == b);
        delta = 0;
        ++h;
      }
    }
    ++delta;
    ++n;
  }
  return out;
}

std::optional<U32> punycode_decode(std::string_view in) {
  U32 out;
  std::size_t basic_end = 0;
  auto dash = in.rfind('-');
  // A delimiter with nothing before it is not one: it is read as a digit, and fails.
  if (dash != std::string_view::npos && dash > 0) {
    for (std::size_t i = 0; i < dash; ++i) {
      if (static_cast<unsigned char>(in[i]) >= 0x80) return std::nullopt;
      out.push_back(static_cast<unsigned char>(in[i]));
    }
    basic_end = dash + 1;
  }
  std::uint32_t n = kInitialN, i = 0, bias = kInitialBias;
  for (std::size_t p = basic_end; p < in.size();) {
    std::uint32_t oldi = i, w = 1;
    for (std::uint32_t k = kBase;; k += kBase) {
      if (p >= in.size()) return std::nullopt;
      char c = in[p++];
      std::uint32_t digit;
      if (c >= 'a' && c <= 'z')
        digit = c - 'a';
      else if (c >= 'A' && c <= 'Z')
        digit = c - 'A';
      else if (c >= '0' && c <= '9')
        digit = c - '0' + 26;
      else
        return std::nullopt;
      if (digit > (UINT32_MAX - i) / w) return std::nullopt;
      i += digit * w;
      std::uint32_t t = k <= bias ? kTmin : (k >= bias + kTmax ? kTmax : k - bias);
      if (digit < t) break;
      if (w > UINT32_MAX / (kBase - t)) return std::nullopt;
      w *= kBase - t;
    }
    const auto len = static_cast<std::uint32_t>(out.size() + 1);
    bias = adapt(i - oldi, len, oldi == 0);
    if (i / len > UINT32_MAX - n) return std::nullopt;
    n += i / len;
    i %= len;
    if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return std::nullopt;
    out.insert(out.begin() + i, static_cast<char32_t>(n));
    ++i;
  }
  return out;
}

// Precomposed Hangul syllables: valid in the UTS #46 table since Unicode 2.0 (so they map to
// themselves) and stable under NFC, so the common Korean domain skips libidn2 and normalisation.
bool is_hangul_syllable(char32_t c) { return c >= 0xAC00 && c <= 0xD7A3; }

bool is_deviation(char32_t c) { return c == 0xDF || c == 0x3C2 || c == 0x200C || c == 0x200D; }
bool is_label_separator(char32_t c) {
  return c == '.' || c == 0x3002 || c == 0xFF0E || c == 0xFF61;
}

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// Maps a run of code points (none ASCII, deviation or dot) through libidn2's UTS #46 table.
// The run is wrapped in CJK ideographs, which map to themselves and never compose, so libidn2's
// hyphen and leading-mark checks never see the run's own edges.
constexpr char32_t kWrap = 0x4E00;
constexpr int kWrapBefore = 3, kWrapAfter = 1;
constexpr std::size_t kMaxRun = 8;  // usually keeps libidn2's label under its 63-octet limit

enum class RunMapping { Mapped, Disallowed, TooLong };

RunMapping map_run_once(const char32_t* run, std::size_t len, U32& out) {
  std::string in;
  in.reserve(4 * (len + kWrapBefore + kWrapAfter));
  for (int k = 0; k < kWrapBefore; ++k) utf8_append(in, kWrap);
  for (std::size_t k = 0; k < len; ++k) utf8_append(in, run[k]);
  for (int k = 0; k < kWrapAfter; ++k) utf8_append(in, kWrap);
  uint8_t* raw = nullptr;
  int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(in.c_str()), &raw,
                          IDN2_TRANSITIONAL | IDN2_NO_ALABEL_ROUNDTRIP);
  std::unique_ptr<uint8_t, FreeDeleter> owned(raw);
  if (rc == IDN2_PUNYCODE_BIG_OUTPUT || rc == IDN2_TOO_BIG_LABEL || rc == IDN2_TOO_BIG_DOMAIN)
    return RunMapping::TooLong;
  if (rc != IDN2_OK || raw == nullptr) return RunMapping::Disallowed;
  // The answer is one or more A-labels; a run can hold a code point that maps to a full stop.
  std::string_view answer(reinterpret_cast<const char*>(raw));
  U32 mapped;
  for (std::size_t start = 0;;) {
    auto dot = answer.find('.', start);
    auto label = answer.substr(start, dot == std::string_view::npos ? answer.npos : dot - start);
    if (label.size() >= 4 && label.substr(0, 4) == "xn--") {
      auto decoded = punycode_decode(label.substr(4));
      if (!decoded) return RunMapping::Disallowed;
      mapped += *decoded;
    } else {
      for (char c : label) mapped.push_back(static_cast<unsigned char>(c));
    }
    if (dot == std::string_view::npos) break;
    mapped.push_back('.');
    start = dot + 1;
  }
  if (mapped.size() < kWrapBefore + kWrapAfter) return RunMapping::Disallowed;
  for (int k = 0; k < kWrapBefore; ++k)
    if (mapped[k] != kWrap) return RunMapping::Disallowed;
  for (int k = 0; k < kWrapAfter; ++k)
    if (mapped[mapped.size() - 1 - k] != kWrap) return RunMapping::Disallowed;
  out.append(mapped, kWrapBefore, mapped.size() - kWrapBefore - kWrapAfter);
  return RunMapping::Mapped;
}

// False when a code point is disallowed. Code points that map to several each can overflow
// libidn2's label limit, which is not ours: then the halves are mapped apart. Mapping is per code
// point and the NFC after it joins the pieces again.
bool map_run(const char32_t* run, std::size_t len, U32& out) {
  switch (map_run_once(run, len, out)) {
    case RunMapping::Mapped:
      return true;
    case RunMapping::Disallowed:
      return false;
    case RunMapping::TooLong:
      break;
  }
  if (len == 1) return false;
  const std::size_t half = len / 2;
  return map_run(run, half, out) && map_run(run + half, len - half, out);
}

// The UTS #46 mapping step (non-transitional, UseSTD3ASCIIRules off). False on a disallowed code
// point.
bool map_domain(const U32& in, U32& out) {
  out.reserve(in.size());
  std::size_t run_start = 0, run_len = 0;
  auto flush = [&]() {
    for (std::size_t k = 0; k < run_len; k += kMaxRun)
      if (!map_run(in.data() + run_start + k, std::min(kMaxRun, run_len - k), out)) return false;
    run_len = 0;
    return true;
  };
  for (std::size_t i = 0; i < in.size(); ++i) {
    char32_t c = in[i];
    if (c < 0x80 || is_deviation(c) || is_label_separator(c) || is_hangul_syllable(c)) {
      if (!flush()) return false;
      if (is_label_separator(c))
        out.push_back('.');
      else if (c >= 'A' && c <= 'Z')
        out.push_back(c + 32);
      else
        out.push_back(c);
    } else {
      if (run_len == 0) run_start = i;
      ++run_len;
    }
  }
  return flush();
}

bool nfc(const U32& in, U32& out) {
  std::size_t len = 0;
  std::unique_ptr<uint32_t, FreeDeleter> p(u32_normalize(
      UNINORM_NFC, reinterpret_cast<const uint32_t*>(in.data()), in.size(), nullptr, &len));
  if (!p) return false;
  out.assign(reinterpret_cast<const char32_t*>(p.get()), len);
  return true;
}

bool is_bidi_rtl(char32_t c) {
  int b = uc_bidi_class(c);
  return b == UC_BIDI_R || b == UC_BIDI_AL || b == UC_BIDI_AN;
}

// RFC 5893 section 2, rules 1-6.
bool bidi_rules_hold(std::u32string_view label) {
  if (label.empty()) return true;
  int first = uc_bidi_class(label[0]);
  // The end of the label, skipping trailing non-spacing marks.
  std::size_t end = label.size();
  while (end > 0 && uc_bidi_class(label[end - 1]) == UC_BIDI_NSM) --end;
  if (end == 0) return false;
  int last = uc_bidi_class(label[end - 1]);
  if (first == UC_BIDI_R || first == UC_BIDI_AL) {
    bool en = false, an = false;
    for (char32_t c : label) {
      int b = uc_bidi_class(c);
      switch (b) {
        case UC_BIDI_R:
        case UC_BIDI_AL:
        case UC_BIDI_ES:
        case UC_BIDI_CS:
        case UC_BIDI_ET:
        case UC_BIDI_ON:
        case UC_BIDI_BN:
        case UC_BIDI_NSM:
          break;
        case UC_BIDI_EN:
          en = true;
          break;
        case UC_BIDI_AN:
          an = true;
          break;
        default:
          return false;
      }
    }
    if (en && an) return false;
    return last == UC_BIDI_R || last == UC_BIDI_AL || last == UC_BIDI_EN || last == UC_BIDI_AN;
  }
  if (first != UC_BIDI_L) return false;
  for (char32_t c : label) {
    switch (uc_bidi_class(c)) {
      case UC_BIDI_L:
      case UC_BIDI_EN:
      case UC_BIDI_ES:
      case UC_BIDI_CS:
      case UC_BIDI_ET:
      case UC_BIDI_ON:
      case UC_BIDI_BN:
      case UC_BIDI_NSM:
        break;
      default:
        return false;
    }
  }
  return last == UC_BIDI_L || last == UC_BIDI_EN;
}

constexpr int kVirama = 9;

// RFC 5892 appendix A.1 and A.2.
bool joiners_hold(std::u32string_view label) {
  for (std::size_t i = 0; i < label.size(); ++i) {
    char32_t c = label[i];
    if (c != 0x200C && c != 0x200D) continue;
    if (i > 0 && uc_combining_class(label[i - 1]) == kVirama) continue;
    if (c == 0x200D) return false;
    // ZWNJ: (L|D) T* ZWNJ T* (R|D)
    bool before = false;
    for (std::size_t j = i; j-- > 0;) {
      int t = uc_joining_type(label[j]);
      if (t == UC_JOINING_TYPE_T) continue;
      before = t == UC_JOINING_TYPE_L || t == UC_JOINING_TYPE_D;
      break;
    }
    bool after = false;
    for (std::size_t j = i + 1; j < label.size(); ++j) {
      int t = uc_joining_type(label[j]);
      if (t == UC_JOINING_TYPE_T) continue;
      after = t == UC_JOINING_TYPE_R || t == UC_JOINING_TYPE_D;
      break;
    }
    if (!before || !after) return false;
  }
  return true;
}

bool is_ascii(std::u32string_view s) {
  for (char32_t c : s)
    if (c >= 0x80) return false;
  return true;
}

// The validity criteria that do not depend on the rest of the domain.
bool label_valid(std::u32string_view label, bool decoded_from_punycode) {
  if (label.empty()) return true;
  if (decoded_from_punycode) {
    U32 owned(label), normalized, remapped;
    // Must be NFC, and every code point valid or deviation: mapping leaves such a label unchanged.
    if (!nfc(owned, normalized) || normalized != owned) return false;
    if (!map_domain(owned, remapped) || remapped != owned) return false;
    if (label.size() >= 4 && label.substr(0, 4) == U"xn--") return false;
  }
  if (uc_is_general_category(label[0], UC_CATEGORY_M)) return false;
  return joiners_hold(label);
}

bool has_forbidden_domain_code_point(std::string_view s) {
  for (char c : s)
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) return true;
  return false;
}

std::expected<std::string, UrlError> finish(std::string result) {
  if (result.empty()) return std::unexpected(UrlError::EmptyHost);
  if (has_forbidden_domain_code_point(result))
    return std::unexpected(UrlError::InvalidDomainCharacter);
  return result;
}

}  // namespace

std::expected<std::string, UrlError> domain_to_ascii(std::string_view domain) {
  unsigned char high = 0;  // branch-free, so the scan vectorizes
  for (char c : domain) high |= static_cast<unsigned char>(c);
  if (high < 0x80) {
    // An ASCII domain only needs lower-casing.
    std::string out(domain);
    for (char& c : out) c = ascii_lower(c);
    return finish(std::move(out));
  }

  const auto fail = std::unexpected(UrlError::IdnaError);
  U32 mapped, normalized;
  if (!map_domain(utf8_decode(domain), mapped)) return fail;
  // Text of only ASCII and Hangul syllables is already in NFC: nothing in it composes.
  bool composed = true;
  for (char32_t c : mapped) composed = composed && (c < 0x80 || is_hangul_syllable(c));
  if (composed)
    normalized = std::move(mapped);
  else if (!nfc(mapped, normalized))
    return fail;

  // Break into labels; A-labels are checked in their Unicode form.
  struct Label {
    U32 text;
    bool from_punycode;
  };
  std::vector<Label> labels;
  bool bidi_domain = false;
  std::u32string_view rest = normalized;
  while (true) {
    auto dot = rest.find(U'.');
    std::u32string_view raw = rest.substr(0, dot);
    Label label{U32(raw), false};
    if (raw.size() >= 4 && raw.substr(0, 4) == U"xn--") {
      if (!is_ascii(raw)) return fail;
      std::string ace;
      for (char32_t c : raw.substr(4)) ace.push_back(static_cast<char>(c));
      auto decoded = punycode_decode(ace);
      if (!decoded || decoded->empty() || is_ascii(*decoded)) return fail;
      label = Label{std::move(*decoded), true};
    }
    if (!label_valid(label.text, label.from_punycode)) return fail;
    for (char32_t c : label.text) bidi_domain = bidi_domain || is_bidi_rtl(c);
    labels.push_back(std::move(label));
    if (dot == std::u32string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }

  std::string out;
  out.reserve(domain.size() + 8);
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const U32& text = labels[i].text;
    if (bidi_domain && !bidi_rules_hold(text)) return fail;
    if (i) out.push_back('.');
    if (is_ascii(text)) {
      for (char32_t c : text) out.push_back(static_cast<char>(c));
    } else {
      auto puny = punycode_encode(text);
      if (!puny) return fail;
      out += "xn--";
      out += *puny;
    }
  }
  return finish(std::move(out));
}

}  // namespace kavuno::base
