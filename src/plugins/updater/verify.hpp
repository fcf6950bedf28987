// The minisign check of an update archive, shared by the updater and its privileged helper.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "plugins/updater/update_error.hpp"

namespace kavuno::plugins::updater {

// The largest update archive the program takes; a larger one is refused before it is held.
inline constexpr std::uint64_t kMaxArchiveBytes = std::uint64_t{1} << 30;

// Checks the archive bytes against a minisign signature file and public-key file (both base64):
// the key id, the signature over the archive (or its BLAKE2b-512 digest) and the global signature
// over the trusted comment. Returns the trusted comment.
std::expected<std::string, UpdateError> verify_minisign(std::span<const std::byte> archive,
                                                        std::string_view signature_b64,
                                                        std::string_view pubkey_b64);

// The text after "version:" in the first trusted-comment field that begins with it, if any.
std::optional<std::string_view> signed_version(std::string_view trusted_comment);

// Verifies archive bytes against a minisign signature file and public-key file (both base64),
// then the version the trusted comment names against the announced version.
std::expected<void, UpdateError> verify_signature(std::span<const std::byte> archive,
                                                  std::string_view signature_b64,
                                                  std::string_view pubkey_b64,
                                                  std::string_view announced_version,
                                                  bool require_signed_version);

// The trusted comment of a minisign signature file (base64), read without checking it.
std::expected<std::string, UpdateError> trusted_comment(std::string_view signature_b64);

// Why the install helper, which runs as root, refuses a release whose (verified) trusted comment
// this is over the installed version: it names no version, or one not newer by precedence (build
// metadata does not count), so that an old signed release cannot be installed again as root.
// nullopt when it takes it.
std::optional<std::string> refused_as_root(std::string_view trusted_comment,
                                           std::string_view installed_version);

// The signed-version check alone, on a trusted comment.
std::expected<void, UpdateError> check_signed_version(std::string_view trusted_comment,
                                                      std::string_view announced_version,
                                                      bool require_signed_version);

}  // namespace kavuno::plugins::updater
