// Pieces shared by the update service's sources; not part of its interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/log.hpp"
#include "plugins/updater/updater.hpp"

#define KAVUNO_UPDATER_LOG(level, ...)                                                        \
  KAVUNO_LOG(::kavuno::base::log::Level::level, "kavuno_updater", "kavuno::plugins::updater", \
             "src/plugins/updater", __LINE__, __VA_ARGS__)

namespace kavuno::plugins::updater::detail {

struct HttpOptions {
  bool accept_invalid_certs = false;
  bool accept_invalid_hostnames = false;
  bool https_only_redirects = false;  // refuse a redirect from https down to http
  Headers headers;
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<std::string> proxy;
};

struct HttpResult {
  enum class Outcome {
    ClientFailed,  // the client could not be built
    Complete,      // the whole body was received
    Stopped,       // a callback asked to stop
    SendFailed,    // no usable response (connection, TLS, redirects, client set-up)
    BodyFailed,    // the response came but its body could not be read
  };
  Outcome outcome = Outcome::SendFailed;
  long status = 0;
  std::string error;  // SendFailed: the whole text; BodyFailed: why the body broke off
};

// The status and the announced length, once per request; return false to stop reading.
using ResponseFn = std::function<bool(long status, std::optional<std::uint64_t> content_length)>;
// Each received chunk of the body; return false to stop reading.
using BodyFn = std::function<bool(std::span<const std::byte> chunk)>;

// GET with the update service's HTTP client: product token, certificate checks as told, the
// system trust store (SSL_CERT_FILE / SSL_CERT_DIR honoured), proxies from the environment, at
// most 10 redirects, only http and https.
HttpResult http_get(const std::string& url, const HttpOptions& options,
                    const ResponseFn& on_response, const BodyFn& on_body);

// The largest update archive the program downloads.
inline constexpr std::uint64_t kMaxDownloadBytes = kMaxArchiveBytes;

// Update::download with its size limit as a parameter.
std::expected<std::vector<std::byte>, UpdateError> download(const Update& update,
                                                            const Update::ChunkFn& on_chunk,
                                                            const Update::FinishFn& on_finish,
                                                            std::uint64_t max_bytes);

// "Not Found" for 404; empty for a code without a canonical reason phrase.
std::string_view reason_phrase(long status);

// A JSON value as decoder errors name it: "string \"x\"", "integer `5`", "map", ...
std::string describe_json(const nlohmann::json& value);

// True when `headers` holds `name`, compared case-insensitively.
bool has_header(const Headers& headers, std::string_view name);

}  // namespace kavuno::plugins::updater::detail
