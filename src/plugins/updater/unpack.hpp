// Unpacking an update archive, shared by the updater and its privileged helper.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <span>

#include "plugins/updater/update_error.hpp"

namespace kavuno::plugins::updater {

struct UnpackRules {
  // Set-user-id, set-group-id and sticky bits: refused when true, else dropped.
  bool refuse_special_bits = false;
  // The bits of each entry's mode that are kept.
  mode_t mode_mask = 0777;
};

// Unpacks a gzip tar from memory into the folder open at `dirfd`, dropping each entry's first path
// component (an entry with one component is the folder itself). Files, folders and links only:
// no entry may lie outside the folder, no link may point out of it, and nothing is reached
// through a link or a path: every step is relative to a descriptor and never follows a link.
// Each entry gets the archive's modification time and mode bits (folders' once their contents
// are in). On a failure, what was written is left for the caller to remove.
std::expected<void, UpdateError> unpack_at(std::span<const std::byte> archive, int dirfd,
                                           const UnpackRules& rules = {});

}  // namespace kavuno::plugins::updater
