// Minisign keys and signatures made with libsodium, the files written here.
#pragma once

#include <sodium.h>

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace kavuno::testing {

// Standard base64, padded.
std::string b64(std::string_view bytes);

inline std::span<const std::byte> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

struct Keypair {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  std::string key_id;

  Keypair();

  std::string public_file() const;
  // The setting's form: base64 of the public-key file.
  std::string pubkey() const { return b64(public_file()); }

  std::string sign_raw(std::string_view msg) const;
  // The signature file over `data`: "ED" (prehashed) or "Ed" (legacy).
  std::string signature_file(std::string_view data, std::string_view trusted,
                             bool prehashed = true) const;
  // The manifest's form: base64 of the signature file.
  std::string signature(std::string_view data, std::string_view trusted,
                        bool prehashed = true) const {
    return b64(signature_file(data, trusted, prehashed));
  }
};

}  // namespace kavuno::testing
