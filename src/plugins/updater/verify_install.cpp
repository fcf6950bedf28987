/*
 * Installs an update archive only after its signature passes the check against the update's
 * signature, the configured public key and the version.
 */
#include "plugins/updater/updater.hpp"

namespace kavuno::plugins::updater {

std::expected<void, UpdateError> Update::verify_signature(
    std::span<const std::byte> archive) const {
  return updater::verify_signature(archive, signature, config.pubkey, version,
                                   config.require_signed_version);
}

std::expected<void, UpdateError> Update::verify_and_install(
    std::span<const std::byte> archive) const {
  // A failed check returns its error, and install is never reached.
  if (auto ok = verify_signature(archive); !ok) return ok;
  return install(*this, archive);
}

}  // namespace kavuno::plugins::updater
