/*
 * Runs the one-shot update: obtain the updater, check for a newer release, download it, then
 * verify and install it, stopping at the first failure with a warning in the log. fetch_update
 * only obtains the updater from the app handle and passes the result on, so fetch_update_with can
 * be driven with any updater result. A failed get and a failed check share one log site; download
 * and install each log their own.
 */
#include "lib/update_task.hpp"

#include <string>

#include "lib/log.hpp"
#include "plugins/updater/plugin.hpp"

namespace kavuno_desktop_lib {

namespace {

namespace updater = kavuno::plugins::updater;

// One site for both failures before the download.
void check_failed(const updater::UpdateError& e) {
  KAVUNO_LIB_LOG(Warn, 362, "업데이트 확인 실패: {}", e.text());
}

}  // namespace

void fetch_update_with(std::expected<updater::Updater, updater::UpdateError> found) {
  // An updater that could not be obtained is logged like a failed check, and the task ends.
  if (!found) return check_failed(found.error());
  auto checked = found->check();
  if (!checked) return check_failed(checked.error());
  const std::optional<updater::Update>& found_update = *checked;
  // No newer release: the task ends without logging anything.
  if (!found_update) return;
  const updater::Update& update = *found_update;
  KAVUNO_LIB_LOG(Info, 366, "새 판 {} 받는 중(지금 {})", update.version, update.current_version);

  // Both callbacks are empty, so download progress is reported nowhere.
  auto bytes = update.download([](std::size_t, std::optional<std::uint64_t>) {}, [] {});
  if (!bytes) {
    KAVUNO_LIB_LOG(Warn, 374, "업데이트 받기 실패: {}", bytes.error().text());
    return;
  }
  if (auto installed = update.verify_and_install(*bytes); !installed) {
    KAVUNO_LIB_LOG(Warn, 384, "업데이트 설치 실패: {}", installed.error().text());
  }
}

// The task owns its clone of the handle until it ends.
void fetch_update(kavuno::shell::AppHandle app) {  // NOLINT(performance-unnecessary-value-param)
  fetch_update_with(updater::get_updater(app));
}

}  // namespace kavuno_desktop_lib
