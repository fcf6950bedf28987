/*
 * Verifies update archives against minisign-format signatures with libsodium and checks the
 * version a signature's trusted comment names. Key and signature arrive base64-encoded;
 * decode_text unwraps that outer layer to UTF-8, lines_of splits it, and parse_public_key and
 * parse_signature decode the inner base64 lines into fixed-size key id, key and signature arrays.
 * verify_minisign matches key ids, checks the archive signature over the raw bytes or a BLAKE2b
 * digest, then the global signature over signature plus trusted comment; verify_signature adds
 * check_signed_version on the comment that passed.
 */
#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <compare>
#include <mutex>
#include <optional>
#include <vector>

#include "base/semver.hpp"
#include "plugins/updater/verify.hpp"

namespace kavuno::plugins::updater {
namespace {

using Kind = UpdateError::Kind;

// Both blobs are laid out as two algorithm bytes, this id, then the key or signature.
constexpr std::size_t kKeyIdBytes = 8;
// Prehashed archives are fed to the hash 1 MiB (1,048,576 bytes) at a time.
constexpr std::size_t kHashChunk = 1 << 20;

struct PublicKey {
  std::array<unsigned char, kKeyIdBytes> key_id;
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key;
};

// prehashed is set for the "ED" algorithm, where the archive is signed through its digest;
// global_sig signs sig followed by trusted_comment.
struct Signature {
  bool prehashed;
  std::array<unsigned char, kKeyIdBytes> key_id;
  std::array<unsigned char, crypto_sign_BYTES> sig;
  std::string trusted_comment;
  std::array<unsigned char, crypto_sign_BYTES> global_sig;
};

std::unexpected<UpdateError> sig_error(std::string_view text) {
  return std::unexpected(UpdateError::make(Kind::Signature, std::string(text)));
}

// Initialises libsodium once per process, across threads via call_once; a failed start aborts the
// process.
void ensure_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) std::abort();
  });
}

bool in_base64_alphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/' || c == '=';
}

// Standard alphabet with canonical padding; nothing else is allowed.
std::expected<std::vector<unsigned char>, std::string> base64_decode(std::string_view text) {
  // libsodium 1.0.18 takes each byte from 0x80 up as "/", so the alphabet is checked here.
  auto bad = std::find_if_not(text.begin(), text.end(), in_base64_alphabet);
  if (bad != text.end()) {
    auto at = static_cast<std::size_t>(bad - text.begin());
    return std::unexpected(
        fmt::format("Invalid symbol {}, offset {}.", static_cast<unsigned char>(*bad), at));
  }
  ensure_sodium();
  // Room for the longest result: every 4 characters give at most 3 bytes, plus slack for a short
  // final group.
  std::vector<unsigned char> out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  int rc = sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                             sodium_base64_VARIANT_ORIGINAL);
  // The whole input must be consumed; otherwise a non-multiple-of-4 length read to its end is a
  // length error, a stop inside the text is a bad symbol at that offset, and anything else is bad
  // padding.
  if (rc != 0 || end != text.data() + text.size()) {
    std::size_t at = end ? static_cast<std::size_t>(end - text.data()) : 0;
    if (text.size() % 4 != 0 && at == text.size())
      return std::unexpected(fmt::format("Invalid input length {}", text.size()));
    if (at < text.size())
      return std::unexpected(
          fmt::format("Invalid symbol {}, offset {}.", static_cast<unsigned char>(text[at]), at));
    return std::unexpected(std::string("Invalid padding"));
  }
  out.resize(len);
  return out;
}

// Accepts only well-formed UTF-8: no C0/C1 or other overlong leads, no surrogates, nothing above
// U+10FFFF and no sequence cut off at the end.
bool valid_utf8(std::span<const unsigned char> s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = 1, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    // The lead at i needs n continuation bytes, so s[i + n] must exist.
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

// base64 -> bytes -> UTF-8 text.
std::expected<std::string, UpdateError> decode_text(std::string_view b64) {
  auto bytes = base64_decode(b64);
  if (!bytes) return std::unexpected(UpdateError::make(Kind::Base64, bytes.error()));
  if (!valid_utf8(*bytes))
    return std::unexpected(UpdateError::make(Kind::NotText, std::string(b64)));
  return std::string(bytes->begin(), bytes->end());
}

// Lines split at "\n", each without a trailing "\r"; a final empty line is dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  // E.g. "a\r\nb\n" gives a and b, while an empty line in the middle is kept.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// 'E' then 'd' signs the data itself, 'E' then 'D' signs its hash; the callers' length checks
// ensure both bytes exist.
bool algorithm_ok(const unsigned char* alg) {
  return alg[0] == 'E' && (alg[1] == 'd' || alg[1] == 'D');
}

std::expected<PublicKey, UpdateError> parse_public_key(std::string_view text) {
  auto lines = lines_of(text);
  // Exactly two lines: a comment line, which is ignored, and the base64 key blob.
  if (lines.size() != 2) return sig_error(kInvalidEncoding);
  auto bytes = base64_decode(lines[1]);
  if (!bytes || bytes->size() != 2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES)
    return sig_error(kInvalidEncoding);
  if (!algorithm_ok(bytes->data())) return sig_error(kUnsupportedAlgorithm);
  PublicKey pk;
  std::copy_n(bytes->data() + 2, kKeyIdBytes, pk.key_id.begin());
  std::copy_n(bytes->data() + 2 + kKeyIdBytes, pk.key.size(), pk.key.begin());
  return pk;
}

std::expected<Signature, UpdateError> parse_signature(std::string_view text) {
  constexpr std::string_view kTrusted = "trusted comment: ";
  auto lines = lines_of(text);
  // Exactly four lines: untrusted comment (ignored), signature blob, trusted comment, global
  // signature.
  if (lines.size() != 4 || !lines[2].starts_with(kTrusted)) return sig_error(kInvalidEncoding);
  auto bytes = base64_decode(lines[1]);
  if (!bytes || bytes->size() != 2 + kKeyIdBytes + crypto_sign_BYTES)
    return sig_error(kInvalidEncoding);
  auto global = base64_decode(lines[3]);
  if (!global || global->size() != crypto_sign_BYTES) return sig_error(kInvalidEncoding);
  const unsigned char* b = bytes->data();
  if (!algorithm_ok(b)) return sig_error(kUnsupportedAlgorithm);
  Signature s;
  s.prehashed = b[1] == 'D';
  std::copy_n(b + 2, kKeyIdBytes, s.key_id.begin());
  std::copy_n(b + 2 + kKeyIdBytes, s.sig.size(), s.sig.begin());
  s.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  std::copy_n(global->data(), s.global_sig.size(), s.global_sig.begin());
  return s;
}

// A version as signed or announced: leading "v" letters do not count.
std::string_view without_v(std::string_view s) {
  while (s.starts_with('v')) s.remove_prefix(1);
  return s;
}

}  // namespace

// Scans tab-separated fields and returns the untrimmed text after the first "version:"; e.g.
// "file:a.tar.gz<TAB>version:1.2.0" gives 1.2.0, and no such field gives nullopt.
std::optional<std::string_view> signed_version(std::string_view trusted_comment) {
  constexpr std::string_view kPrefix = "version:";
  std::string_view rest = trusted_comment;
  while (true) {
    auto tab = rest.find('\t');
    std::string_view field = rest.substr(0, tab);
    if (field.starts_with(kPrefix)) return field.substr(kPrefix.size());
    if (tab == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(tab + 1);
  }
}

std::expected<void, UpdateError> check_signed_version(std::string_view trusted_comment,
                                                      std::string_view announced_version,
                                                      bool require_signed_version) {
  const std::optional<std::string_view> signed_text = signed_version(trusted_comment);
  if (!signed_text) {
    // A comment without a version field passes unless one is required.
    if (require_signed_version)
      return std::unexpected(UpdateError::make(Kind::SignedVersionMissing));
    return {};
  }
  auto a = base::parse_version(without_v(*signed_text));
  auto b = base::parse_version(without_v(announced_version));
  // When both sides parse after leading v's are dropped, v1.2.0 matches 1.2.0; if either does not
  // parse, the raw texts must be identical.
  bool same = (a && b) ? *a == *b : *signed_text == announced_version;
  if (!same)
    return std::unexpected(UpdateError::make(Kind::SignedVersionDiffers, std::string(*signed_text),
                                             std::string(announced_version)));
  return {};
}

// Returns the trusted comment after decoding and parsing only; no signature is checked here.
std::expected<std::string, UpdateError> trusted_comment(std::string_view signature_b64) {
  auto sig_text = decode_text(signature_b64);
  if (!sig_text) return std::unexpected(sig_text.error());
  auto sig = parse_signature(*sig_text);
  if (!sig) return std::unexpected(sig.error());
  return std::move(sig->trusted_comment);
}

// Returns why an install with administrator rights is refused, or nullopt to allow it: the signed
// version must parse and be strictly newer, so 1.2.0 over an installed 1.2.0 is refused; only the
// signed text has leading v's dropped.
std::optional<std::string> refused_as_root(std::string_view trusted_comment,
                                           std::string_view installed_version) {
  auto signed_text = signed_version(trusted_comment);
  if (!signed_text)
    return "the update signature does not name the version it was signed for (a \"version:\" "
           "field in its trusted comment), which an update installed with administrator rights "
           "needs";
  auto release = base::parse_version(without_v(*signed_text));
  auto installed = base::parse_version(installed_version);
  if (!release || !installed)
    return fmt::format("the update is signed for version {}, which is not a semantic version",
                       *signed_text);
  if (base::precedence(*release, *installed) != std::strong_ordering::greater)
    return fmt::format(
        "the update is signed for version {}, which is not newer than the installed version {}",
        *signed_text, installed_version);
  return std::nullopt;
}

std::expected<std::string, UpdateError> verify_minisign(std::span<const std::byte> archive,
                                                        std::string_view signature_b64,
                                                        std::string_view pubkey_b64) {
  ensure_sodium();
  auto key_text = decode_text(pubkey_b64);
  if (!key_text) return std::unexpected(key_text.error());
  auto pk = parse_public_key(*key_text);
  if (!pk) return std::unexpected(pk.error());

  auto sig_text = decode_text(signature_b64);
  if (!sig_text) return std::unexpected(sig_text.error());
  auto sig = parse_signature(*sig_text);
  if (!sig) return std::unexpected(sig.error());

  // Key ids are compared in constant time, and a mismatch fails before any signature work.
  if (sodium_memcmp(sig->key_id.data(), pk->key_id.data(), kKeyIdBytes) != 0)
    return sig_error(kKeyMismatch);

  const auto* data = reinterpret_cast<const unsigned char*>(archive.data());
  int rc;
  // For ED signatures the archive is hashed with BLAKE2b at its 64-byte maximum output and the
  // signature checked over that digest.
  if (sig->prehashed) {
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest;
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, digest.size());
    for (std::size_t off = 0; off < archive.size(); off += kHashChunk)
      crypto_generichash_update(&state, data + off, std::min(kHashChunk, archive.size() - off));
    crypto_generichash_final(&state, digest.data(), digest.size());
    rc = crypto_sign_verify_detached(sig->sig.data(), digest.data(), digest.size(), pk->key.data());
  } else {
    rc = crypto_sign_verify_detached(sig->sig.data(), data, archive.size(), pk->key.data());
  }
  if (rc != 0) return sig_error(kVerificationFailed);

  // The global signature covers the signature bytes followed by the trusted comment, so a comment
  // altered after signing fails here.
  std::vector<unsigned char> global_msg(sig->sig.begin(), sig->sig.end());
  global_msg.insert(global_msg.end(), sig->trusted_comment.begin(), sig->trusted_comment.end());
  if (crypto_sign_verify_detached(sig->global_sig.data(), global_msg.data(), global_msg.size(),
                                  pk->key.data()) != 0)
    return sig_error(kVerificationFailed);

  // The comment is handed back only after both signatures have verified.
  return std::move(sig->trusted_comment);
}

std::expected<void, UpdateError> verify_signature(std::span<const std::byte> archive,
                                                  std::string_view signature_b64,
                                                  std::string_view pubkey_b64,
                                                  std::string_view announced_version,
                                                  bool require_signed_version) {
  // Version checks run only on a comment whose signatures verified.
  auto trusted = verify_minisign(archive, signature_b64, pubkey_b64);
  if (!trusted) return std::unexpected(trusted.error());
  return check_signed_version(*trusted, announced_version, require_signed_version);
}

}  // namespace kavuno::plugins::updater
