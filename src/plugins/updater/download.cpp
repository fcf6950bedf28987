/*
 * Fetches the update archive named by an Update into memory, reports progress, and passes the
 * bytes to the signature check before returning them. The response callback refuses a non-2xx
 * status or an announced length over max_bytes and reserves space up front; the body callback
 * stops the transfer before the buffer would pass max_bytes. The end result is sorted by cause
 * into one error. Update::download runs this with detail::kMaxDownloadBytes.
 */
#include <fmt/format.h>

#include <algorithm>

#include "plugins/updater/internal.hpp"

namespace kavuno::plugins::updater {
namespace {

using Kind = UpdateError::Kind;

// Reserve no more than this up front on the word of a Content-Length header.
constexpr std::uint64_t kMaxReserve = 256ull * 1024 * 1024;

}  // namespace

std::expected<std::vector<std::byte>, UpdateError> detail::download(
    const Update& update, const Update::ChunkFn& on_chunk, const Update::FinishFn& on_finish,
    std::uint64_t max_bytes) {
  std::string href = update.download_url.href();
  // Only a warning; a download that is not https still goes ahead.
  if (update.download_url.scheme != "https" && !update.config.dangerous_insecure_transport_protocol)
    KAVUNO_UPDATER_LOG(Warn, "the update download URL {} does not use the `https` protocol", href);

  HttpOptions options;
  options.accept_invalid_certs = update.config.dangerous_accept_invalid_certs;
  options.accept_invalid_hostnames = update.config.dangerous_accept_invalid_hostnames;
  // As in the check: an https download must not be turned into plain http by a redirect.
  options.https_only_redirects =
      update.download_url.scheme == "https" && !update.config.dangerous_insecure_transport_protocol;
  options.headers = update.headers;
  // Defaults Accept to application/octet-stream unless a header named Accept in any case is
  // present.
  if (!has_header(options.headers, "Accept"))
    options.headers.emplace_back("Accept", "application/octet-stream");
  options.timeout = update.timeout;
  options.proxy = update.proxy;

  std::vector<std::byte> buffer;
  std::optional<std::uint64_t> total;
  std::optional<std::uint64_t> announced_too_big;
  bool too_big = false;
  auto result = http_get(
      href, options,
      [&](long status, std::optional<std::uint64_t> length) {
        if (status < 200 || status > 299) return false;
        if (length && *length > max_bytes) {
          announced_too_big = length;
          return false;
        }
        total = length;
        // The reservation is capped, since the header's number may be false: a Content-Length of 1
        // GiB reserves 256 MiB.
        if (length) buffer.reserve(static_cast<std::size_t>(std::min(*length, kMaxReserve)));
        return true;
      },
      [&](std::span<const std::byte> chunk) {
        // Checked before the buffer grows, and growth stops at the limit.
        if (chunk.size() > max_bytes - buffer.size()) {
          too_big = true;
          return false;
        }
        if (buffer.capacity() - buffer.size() < chunk.size()) {
          // Growth doubles but never reserves past max_bytes; with capacity 64, size 60 and a
          // 10-byte chunk, wanted is max(128, 70) = 128.
          std::uint64_t wanted = std::max(buffer.capacity() * 2, buffer.size() + chunk.size());
          buffer.reserve(static_cast<std::size_t>(std::min(wanted, max_bytes)));
        }
        buffer.insert(buffer.end(), chunk.begin(), chunk.end());
        // Progress gets the chunk size and the announced total, or none when no length was given.
        if (on_chunk) on_chunk(chunk.size(), total);
        return true;
      });

  using Outcome = HttpResult::Outcome;
  // Transport failures come first, then the status, the announced and actual limits, then any
  // other incomplete end.
  if (result.outcome == Outcome::ClientFailed || result.outcome == Outcome::SendFailed)
    return std::unexpected(UpdateError::make(Kind::Http, result.error));
  // For example "404 Not Found"; a code with no known phrase, such as 299, gives "299 <unknown
  // status code>".
  if (result.status < 200 || result.status > 299) {
    std::string_view reason = reason_phrase(result.status);
    return std::unexpected(UpdateError::make(
        Kind::DownloadStatus,
        fmt::format("{} {}", result.status, reason.empty() ? "<unknown status code>" : reason)));
  }
  if (announced_too_big)
    return std::unexpected(UpdateError::make(
        Kind::Http, fmt::format("the update archive is {} bytes long, more than the limit of {}",
                                *announced_too_big, max_bytes)));
  if (too_big)
    return std::unexpected(UpdateError::make(
        Kind::Http,
        fmt::format("the update archive is longer than the limit of {} bytes", max_bytes)));
  if (result.outcome != Outcome::Complete)
    return std::unexpected(UpdateError::make(
        Kind::Http, fmt::format("error reading the response body: {}", result.error)));

  // on_finish runs once the whole body is in, before the signature check, so a finished download
  // can still be refused.
  if (on_finish) on_finish();
  if (auto ok = update.verify_signature(buffer); !ok) return std::unexpected(ok.error());
  return buffer;
}

std::expected<std::vector<std::byte>, UpdateError> Update::download(
    const ChunkFn& on_chunk, const FinishFn& on_finish) const {
  return detail::download(*this, on_chunk, on_finish, detail::kMaxDownloadBytes);
}

}  // namespace kavuno::plugins::updater
