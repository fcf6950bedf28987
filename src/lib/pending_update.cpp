/*
 * Takes the waiting update out of the shared slot under its lock, then verifies and installs it
 * after the lock is released.
 */
#include "lib/pending_update.hpp"

#include <utility>

#include "lib/log.hpp"

namespace kavuno_desktop_lib {

void install_pending_update(PendingUpdate& pending) {
  std::optional<PendingUpdate::Pair> taken;
  {
    auto guard = pending.lock();
    if (guard.broken()) return;
    // Exchanging in nullopt empties the slot, so a second call finds nothing to install.
    taken = std::exchange(guard.slot(), std::nullopt);
  }
  if (!taken) return;
  // The install runs outside the lock, and a failure is only logged.
  if (auto r = taken->update.verify_and_install(taken->bytes); !r) {
    KAVUNO_LIB_LOG(Warn, 483, "업데이트 설치 실패: {}", r.error().text());
  }
}

void install_pending_update(const kavuno::shell::AppHandle& app) {
  install_pending_update(app.state<PendingUpdate>());
}

}  // namespace kavuno_desktop_lib
