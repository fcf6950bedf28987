/*
 * Builds minisign-format test material with libsodium: a Keypair holds an Ed25519 key pair and a
 * random 8-byte key id, and renders the public-key file and signature files, each starting with a
 * two-letter tag and the key id. A signature file carries the signature over the data, or over its
 * generic-hash digest when prehashed, plus a global signature over that signature and the trusted
 * comment.
 */
#include "support/minisign.hpp"

#include <cstdlib>

namespace kavuno::testing {

std::string b64(std::string_view bytes) {
  if (sodium_init() < 0) std::abort();
  // ENCODED_LEN counts the NUL that bin2base64 writes, so it is dropped afterwards; for example 3
  // bytes give length 5 and a 4-character result.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

Keypair::Keypair() {
  if (sodium_init() < 0) std::abort();
  crypto_sign_keypair(pk, sk);
  key_id.resize(8);
  randombytes_buf(key_id.data(), key_id.size());
}

std::string Keypair::public_file() const {
  return "untrusted comment: minisign public key\n" +
         b64("Ed" + key_id + std::string(reinterpret_cast<const char*>(pk), sizeof pk)) + "\n";
}

std::string Keypair::sign_raw(std::string_view msg) const {
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(msg.data()), msg.size(),
                       sk);
  return std::string(reinterpret_cast<const char*>(sig), sizeof sig);
}

std::string Keypair::signature_file(std::string_view data, std::string_view trusted,
                                    bool prehashed) const {
  std::string sig;
  if (prehashed) {
    // The prehashed message is the 64-byte unkeyed generic-hash digest of data, not data itself.
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()),
                       data.size(), nullptr, 0);
    sig = sign_raw(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
  } else {
    sig = sign_raw(data);
  }
  // The global signature covers the raw signature bytes followed by the trusted comment, which
  // ties the comment to that signature.
  std::string global = sign_raw(sig + std::string(trusted));
  return "untrusted comment: signature from test key\n" +
         b64(std::string(prehashed ? "ED" : "Ed") + key_id + sig) +
         "\ntrusted comment: " + std::string(trusted) + "\n" + b64(global) + "\n";
}

}  // namespace kavuno::testing
