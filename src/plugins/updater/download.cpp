#include <fmt/format.h>

#include "plugins/updater/internal.hpp"

namespace kavuno::plugins::updater {
namespace {

using Kind = UpdateError::Kind;

// Reserve no more than this up front on the word of a Content-Length header.
constexpr std::uint64_t kMaxReserve = 256ull * 1024 * 1024;

}  // namespace

std::expected<std::vector<std::byte>, UpdateError> Update::download(
    const ChunkFn& on_chunk, const FinishFn& on_finish) const {
  std::string href = download_url.href();
  if (download_url.scheme != "https" && !config.dangerous_insecure_transport_protocol)
    KAVUNO_UPDATER_LOG(Warn, "the update download URL {} does not use the `https` protocol", href);

  detail::HttpOptions options;
  options.accept_invalid_certs = config.dangerous_accept_invalid_certs;
  options.accept_invalid_hostnames = config.dangerous_accept_invalid_hostnames;
  options.headers = headers;
  if (!detail::has_header(options.headers, "Accept"))
    options.headers.emplace_back("Accept", "application/octet-stream");
  options.timeout = timeout;
  options.proxy = proxy;

  std::vector<std::byte> buffer;
  std::optional<std::uint64_t> total;
  auto result = detail::http_get(
      href, options,
      [&](long status, std::optional<std::uint64_t> length) {
        if (status < 200 || status > 299) return false;
        total = length;
        if (length) buffer.reserve(static_cast<std::size_t>(std::min(*length, kMaxReserve)));
        return true;
      },
      [&](std::span<const std::byte> chunk) {
        buffer.insert(buffer.end(), chunk.begin(), chunk.end());
        if (on_chunk) on_chunk(chunk.size(), total);
        return true;
      });

  using Outcome = detail::HttpResult::Outcome;
  if (result.outcome == Outcome::ClientFailed || result.outcome == Outcome::SendFailed)
    return std::unexpected(UpdateError::make(Kind::Http, result.error));
  if (result.status < 200 || result.status > 299) {
    std::string_view reason = detail::reason_phrase(result.status);
    return std::unexpected(UpdateError::make(
        Kind::DownloadStatus,
        fmt::format("{} {}", result.status, reason.empty() ? "<unknown status code>" : reason)));
  }
  if (result.outcome != Outcome::Complete)
    return std::unexpected(UpdateError::make(
        Kind::Http, fmt::format("error reading the response body: {}", result.error)));

  if (on_finish) on_finish();
  if (auto ok = verify_signature(buffer); !ok) return std::unexpected(ok.error());
  return buffer;
}

}  // namespace kavuno::plugins::updater
