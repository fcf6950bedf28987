// The update service: settings, the update check with its release manifest, the download and the
// minisign signature check. Install lives in install.cpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/semver.hpp"
#include "base/url.hpp"
#include "plugins/updater/update_error.hpp"
#include "plugins/updater/verify.hpp"

namespace kavuno::plugins::updater {

// Posts a step to the main thread (or runs it at once when called there); an error carries the
// shell's text when posting fails.
using MainThreadRunner =
    std::function<std::expected<void, std::string>(std::function<void()> step)>;

// Extra request headers, name and value, sent in order.
using Headers = std::vector<std::pair<std::string, std::string>>;

// The "updater" entry of the plug-in settings.
struct UpdaterConfig {
  std::vector<base::Url> endpoints;
  std::string pubkey;  // base64 of a minisign public-key file
  bool dangerous_insecure_transport_protocol = false;
  bool dangerous_accept_invalid_certs = false;
  bool dangerous_accept_invalid_hostnames = false;
  bool allow_downgrades = false;
  bool require_signed_version = false;

  // Reads the settings object; each key also in lower-case hyphenated form ("allow-downgrades").
  // Fails with InvalidSettings for a wrong type or an endpoint that is not a URL, and with
  // InsecureEndpoint for an endpoint that is not https (unless allowed).
  static std::expected<UpdaterConfig, UpdateError> from_json(const nlohmann::json& settings);

  // The set-up check alone: every endpoint https unless the insecure protocol is allowed.
  std::expected<void, UpdateError> validate() const;
};

// Decides whether a release is an update: (current, release) -> is update.
using VersionRule = std::function<bool(const base::Version& current, const base::Version& release)>;

struct ReleasePlatform {
  base::Url url;
  std::string signature;
};

// The decoded release manifest.
struct ReleaseManifest {
  base::Version version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;  // RFC 3339 text as received, checked
  std::optional<std::vector<std::pair<std::string, ReleasePlatform>>> platforms;
  std::optional<base::Url> url;
  std::optional<std::string> signature;
};

// How deep a response body's JSON may nest, and how many values it may hold: a manifest needs
// three levels and a few dozen values.
inline constexpr int kMaxJsonDepth = 128;
inline constexpr std::size_t kMaxJsonValues = 100'000;

// Parses a response body as one JSON document, stopping as soon as it nests deeper than
// kMaxJsonDepth or holds more than kMaxJsonValues, so the tree built stays small; the error is
// the parser's text or names the bound.
std::expected<nlohmann::json, std::string> parse_json(std::string_view body);

// Decodes a release manifest; the error is the decoder's text (kind ManifestDecoding).
std::expected<ReleaseManifest, UpdateError> decode_manifest(const nlohmann::json& json);

// Checks an RFC 3339 date-time; the error is the date parser's text.
std::expected<void, std::string> check_rfc3339(std::string_view text);

// The endpoint URL with its template variables filled in.
std::expected<base::Url, UpdateError> endpoint_url(const base::Url& endpoint,
                                                   const base::Version& current_version,
                                                   std::string_view target, std::string_view arch,
                                                   std::string_view bundle_type);

// The update service's product token, sent as User-Agent.
std::string user_agent();

// The architecture name of this build ("x86_64", "aarch64", ...).
std::string_view host_arch();

// The install target derived from the executable's path.
std::expected<std::filesystem::path, UpdateError> install_target_for(
    const std::filesystem::path& executable);

// An available update: a release newer than the running version (or different, with
// downgrades allowed).
struct Update {
  std::string version;          // normalised: no leading v letters
  std::string current_version;  // the running version's text
  base::Url download_url;
  std::string signature;  // base64 of the minisign signature file
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string target;  // operating-system name
  nlohmann::json raw_json;
  std::filesystem::path install_target;

  UpdaterConfig config;
  Headers headers;
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<std::string> proxy;
  MainThreadRunner run_on_main_thread;

  // on_chunk(chunk length, announced total length)
  using ChunkFn = std::function<void(std::size_t, std::optional<std::uint64_t>)>;
  using FinishFn = std::function<void()>;

  // Downloads the archive into memory and verifies it. Blocks the calling thread.
  std::expected<std::vector<std::byte>, UpdateError> download(const ChunkFn& on_chunk,
                                                              const FinishFn& on_finish) const;

  // Verifies the archive against this update's signature and the configured public key.
  std::expected<void, UpdateError> verify_signature(std::span<const std::byte> archive) const;

  // Verify, then install: the install call both callers use.
  std::expected<void, UpdateError> verify_and_install(std::span<const std::byte> archive) const;
};

// Unpacks the archive and puts the new bundle in place of update.install_target. Does not
// verify; callers verify first.
std::expected<void, UpdateError> install(const Update& update, std::span<const std::byte> archive);

class Updater {
 public:
  // Get updater: from the stored settings, the running version and the executable's path
  // (the running process's own when not given).
  static std::expected<Updater, UpdateError> create(
      const UpdaterConfig& config, base::Version current_version,
      std::optional<std::filesystem::path> executable = std::nullopt,
      MainThreadRunner run_on_main_thread = {});

  // Asks the endpoints in order. No update: an empty optional. Blocks the calling thread.
  std::expected<std::optional<Update>, UpdateError> check() const;

  const UpdaterConfig& config() const { return config_; }
  const base::Version& current_version() const { return current_version_; }
  const std::filesystem::path& install_target() const { return install_target_; }
  const std::string& target() const { return target_; }
  const std::string& arch() const { return arch_; }
  const std::string& bundle_type() const { return bundle_type_; }

  // Platform keys tried in order: "<os>-<arch>-<bundle>", then "<os>-<arch>".
  std::vector<std::string> platform_keys() const;

  // Settings that tests and code may change before check().
  Headers headers;
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<std::string> proxy;
  std::optional<std::string> platform_key;  // a configured platform key (none in this program)
  VersionRule version_rule;

 private:
  UpdaterConfig config_;
  base::Version current_version_;
  std::filesystem::path install_target_;
  std::string target_ = "linux";
  std::string arch_;
  std::string bundle_type_ = "app";
  MainThreadRunner run_on_main_thread_;
};

}  // namespace kavuno::plugins::updater
