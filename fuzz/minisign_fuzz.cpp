// Fuzzes minisign key and signature parsing with verification. Beyond not crashing: a genuine
// signature by the target's own key verifies, and once its text is edited it verifies only when
// the signed lines still read exactly as signed, in strict base64; texts that verify always
// decode strictly.
//
// Input: the first byte picks the mode; the rest is split at "\0".
//   bit 0 clear: "<key>\0<signature>\0<archive>\0<announced version>"; bit 1 set: the key and
//     signature are the settings' base64 texts, else the files they encode; bit 2: the signed
//     version is required.
//   bit 0 set: "<trusted comment>\0<archive>\0<edits>": the target signs the archive (bit 1:
//     prehashed), then applies the edits, each three bytes (position high, low, new byte), to
//     the signature text (bit 2: to the file inside it).

#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.hpp"
#include "escape.hpp"
#include "plugins/updater/updater.hpp"

namespace {

using namespace kavuno::plugins::updater;

[[noreturn]] void fail(const char* what, std::string_view input, std::string_view detail) {
  fmt::print(stderr, "oracle: {}\n  input:  {}\n  detail: {}\n", what, escaped(input),
             escaped(detail));
  std::abort();
}

std::span<const std::byte> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

std::string b64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();
  return out;
}

// A strict reference decoder: the standard alphabet, canonical padding, zero trailing bits.
std::optional<std::string> strict_b64(std::string_view text) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size() - pad; ++i) {
    std::size_t v = kAlphabet.find(text[i]);
    if (v == std::string_view::npos) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  if (pad == 0 ? bits != 0 : (pad == 1 ? bits != 2 : bits != 4)) return std::nullopt;
  return out;
}

// Lines as the verifier reads them: split at "\n", a trailing "\r" dropped, a final empty line
// dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// The base64 lines of a file (a key's second, a signature's second and fourth) decode strictly.
bool strict_lines(std::string_view file, std::initializer_list<std::size_t> indices) {
  auto lines = lines_of(file);
  for (std::size_t i : indices)
    if (i >= lines.size() || !strict_b64(lines[i])) return false;
  return true;
}

struct Signer {
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
  std::string key_id = "fuzz-key";

  Signer() {
    if (sodium_init() < 0) std::abort();
    std::array<unsigned char, crypto_sign_SEEDBYTES> seed{};
    crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  }

  std::string sign(std::string_view msg) const {
    std::array<unsigned char, crypto_sign_BYTES> sig{};
    crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(msg.data()),
                         msg.size(), sk.data());
    return {reinterpret_cast<const char*>(sig.data()), sig.size()};
  }

  std::string pubkey() const {
    return b64(
        "untrusted comment: fuzz key\n" +
        b64("Ed" + key_id + std::string(reinterpret_cast<const char*>(pk.data()), pk.size())) +
        "\n");
  }

  std::string signature_file(std::string_view archive, std::string_view trusted,
                             bool prehashed) const {
    std::string sig;
    if (prehashed) {
      std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
      crypto_generichash(digest.data(), digest.size(),
                         reinterpret_cast<const unsigned char*>(archive.data()), archive.size(),
                         nullptr, 0);
      sig = sign({reinterpret_cast<const char*>(digest.data()), digest.size()});
    } else {
      sig = sign(archive);
    }
    return "untrusted comment: fuzz signature\n" + b64((prehashed ? "ED" : "Ed") + key_id + sig) +
           "\ntrusted comment: " + std::string(trusted) + "\n" +
           b64(sign(sig + std::string(trusted))) + "\n";
  }
};

std::vector<std::string_view> split(std::string_view s, std::size_t n) {
  std::vector<std::string_view> parts;
  while (parts.size() + 1 < n) {
    std::size_t nul = s.find('\0');
    if (nul == std::string_view::npos) break;
    parts.push_back(s.substr(0, nul));
    s.remove_prefix(nul + 1);
  }
  parts.push_back(s);
  parts.resize(n);
  return parts;
}

// The text after the first "version:" field, as the verifier would announce it.
std::string announced_for(std::string_view comment) {
  std::string_view rest = comment;
  while (true) {
    std::size_t tab = rest.find('\t');
    std::string_view field = rest.substr(0, tab);
    if (field.starts_with("version:")) return std::string(field.substr(8));
    if (tab == std::string_view::npos) return "0.0.0";
    rest.remove_prefix(tab + 1);
  }
}

void free_mode(std::string_view input, std::uint8_t mode, std::string_view rest) {
  auto parts = split(rest, 4);
  bool raw = (mode & 2) != 0;
  std::string key = raw ? std::string(parts[0]) : b64(parts[0]);
  std::string sig = raw ? std::string(parts[1]) : b64(parts[1]);
  auto r = verify_signature(bytes_of(parts[2]), sig, key, parts[3], (mode & 4) != 0);
  if (!r) {
    if (r.error().text().empty()) fail("an error without a message", input, "");
    return;
  }
  auto key_file = strict_b64(key);
  auto sig_file = strict_b64(sig);
  if (!key_file || !sig_file || !strict_lines(*key_file, {1}) || !strict_lines(*sig_file, {1, 3}))
    fail("a text that is not strict base64 verifies", input, key + " / " + sig);
}

void genuine_mode(std::string_view input, std::uint8_t mode, std::string_view rest) {
  static const Signer signer;
  auto parts = split(rest, 3);
  // A trusted comment is one line of text.
  std::string line;
  for (char c : parts[0])
    if (c != '\n' && c != '\r') line += c;
  std::string comment = kavuno::base::utf8_lossy(line);
  std::string announced = announced_for(comment);
  std::string file = signer.signature_file(parts[1], comment, (mode & 2) != 0);
  std::string sig = b64(file);
  auto archive = bytes_of(parts[1]);
  if (auto r = verify_signature(archive, sig, signer.pubkey(), announced, false); !r)
    fail("a genuine signature does not verify", input, r.error().text());

  bool inner = (mode & 4) != 0;
  std::string& target = inner ? file : sig;
  std::string_view edits = parts[2];
  for (std::size_t i = 0; i + 3 <= edits.size(); i += 3) {
    std::size_t pos =
        (static_cast<std::uint8_t>(edits[i]) << 8 | static_cast<std::uint8_t>(edits[i + 1]));
    target[pos % target.size()] = edits[i + 2];
  }
  if (inner) sig = b64(file);
  auto r = verify_signature(archive, sig, signer.pubkey(), announced, false);
  if (!r) return;
  // Verified after edits: the signed lines must read exactly as signed.
  std::string original = signer.signature_file(parts[1], comment, (mode & 2) != 0);
  auto decoded = strict_b64(sig);
  if (!decoded) fail("an edited signature text that is not strict base64 verifies", input, sig);
  auto want = lines_of(original);
  auto got = lines_of(*decoded);
  if (got.size() != want.size() || got[1] != want[1] || got[2] != want[2] || got[3] != want[3])
    fail("an edited signature file verifies", input, *decoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::uint8_t mode = data[0];
  if ((mode & 1) != 0)
    genuine_mode(input, mode, input.substr(1));
  else
    free_mode(input, mode, input.substr(1));
  return 0;
}
