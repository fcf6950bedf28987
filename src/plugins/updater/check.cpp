/*
 * Asks the configured update endpoints for a release manifest and turns the chosen release into an
 * Update that can later be downloaded. Updater::create fixes the configuration, the install
 * target, the host architecture and, with downgrades allowed, the version rule. check tries the
 * endpoints in order: it expands each URL's placeholders with endpoint_url, fetches it through
 * detail::http_get, parses and decodes the manifest, and stops at the first endpoint that yields a
 * release. It then compares versions, picks a platform entry by the set key or by platform_keys,
 * and copies the download settings into the Update.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "plugins/updater/internal.hpp"

#ifndef KAVUNO_UPDATER_VERSION
// Used when the build defines no version, giving the user agent "kavuno-updater/0.0.0".
#define KAVUNO_UPDATER_VERSION "0.0.0"
#endif

namespace kavuno::plugins::updater {
namespace {

using Kind = UpdateError::Kind;

// A manifest is a few kilobytes; a hostile endpoint must not fill memory with one.
constexpr std::size_t kMaxManifestBytes = std::size_t{16} * 1024 * 1024;

// The search resumes after the inserted text, so a replacement that contains `from` is not
// expanded again; for example "{{arch}}/{{arch}}" with "x86_64" becomes "x86_64/x86_64".
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos)) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

// Control bytes, "+", DEL and non-ASCII are escaped, so build metadata survives in a query.
std::string encode_version(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    // For example "1.0.0+build" becomes "1.0.0%2Bbuild", where a bare '+' could be read as a space
    // in a query.
    if (c < 0x20 || c == '+' || c >= 0x7F)
      out += fmt::format("%{:02X}", c);
    else
      out += static_cast<char>(c);
  }
  return out;
}

}  // namespace

std::string user_agent() { return "kavuno-updater/" KAVUNO_UPDATER_VERSION; }

// Chosen at compile time from the target's predefined macros; any other architecture reports
// "unknown".
std::string_view host_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "i686";
#elif defined(__arm__)
  return "armv7";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

std::expected<base::Url, UpdateError> endpoint_url(const base::Url& endpoint,
                                                   const base::Version& current_version,
                                                   std::string_view target, std::string_view arch,
                                                   std::string_view bundle_type) {
  std::string text = endpoint.href();
  std::string version = encode_version(current_version.to_string());
  replace_all(text, "%7B%7Bcurrent_version%7D%7D", version);
  replace_all(text, "%7B%7Btarget%7D%7D", target);
  replace_all(text, "%7B%7Barch%7D%7D", arch);
  replace_all(text, "%7B%7Bbundle_type%7D%7D", bundle_type);
  replace_all(text, "{{current_version}}", version);
  replace_all(text, "{{target}}", target);
  replace_all(text, "{{arch}}", arch);
  replace_all(text, "{{bundle_type}}", bundle_type);
  auto url = base::parse_url(text);
  if (!url)
    return std::unexpected(
        UpdateError::make(Kind::UrlSyntax, std::string(base::message(url.error()))));
  return std::move(*url);
}

// An executable with no parent folder, or the root itself, is NoInstallTarget. Inside
// "Contents/MacOS" the target is two levels up: "/Applications/X.app/Contents/MacOS/x" gives
// "/Applications/X.app". Otherwise it is the executable's folder: "/opt/app/bin/app" gives
// "/opt/app/bin".
std::expected<std::filesystem::path, UpdateError> install_target_for(
    const std::filesystem::path& executable) {
  std::filesystem::path folder = executable.parent_path();
  if (folder.empty() || executable == executable.root_path())
    return std::unexpected(UpdateError::make(Kind::NoInstallTarget));
  if (folder.native().find("Contents/MacOS") != std::string::npos) {
    std::filesystem::path bundle = folder.parent_path().parent_path();
    if (bundle.empty()) return std::unexpected(UpdateError::make(Kind::NoInstallTarget));
    return bundle;
  }
  return folder;
}

std::expected<Updater, UpdateError> Updater::create(const UpdaterConfig& config,
                                                    base::Version current_version,
                                                    std::optional<std::filesystem::path> executable,
                                                    MainThreadRunner run_on_main_thread) {
  Updater u;
  u.config_ = config;
  // With downgrades allowed any release other than the current version counts, an older one too;
  // otherwise check falls back to a strictly newer release unless version_rule is set elsewhere.
  if (config.allow_downgrades) {
    u.version_rule = [](const base::Version& current, const base::Version& release) {
      return !(current == release);
    };
  }
  if (config.endpoints.empty()) return std::unexpected(UpdateError::make(Kind::NoEndpoints));
  if (!executable) {
    std::error_code ec;
    // Without a given executable, the process's own path is read from /proc; failing to read it is
    // an Io error.
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(UpdateError::make(Kind::Io, ec.message()));
    executable = std::move(exe);
  }
  auto target = install_target_for(*executable);
  if (!target) return std::unexpected(target.error());
  u.install_target_ = std::move(*target);
  u.current_version_ = std::move(current_version);
  u.arch_ = std::string(host_arch());
  u.run_on_main_thread_ = std::move(run_on_main_thread);
  return u;
}

// The most specific key first; for example target "linux", arch "x86_64" and bundle type "deb"
// give "linux-x86_64-deb", then "linux-x86_64".
std::vector<std::string> Updater::platform_keys() const {
  return {fmt::format("{}-{}-{}", target_, arch_, bundle_type_),
          fmt::format("{}-{}", target_, arch_)};
}

std::expected<std::optional<Update>, UpdateError> Updater::check() const {
  // The caller's headers are copied, and Accept: application/json is added only when no header
  // named Accept in any letter case exists.
  Headers request_headers = headers;
  if (!detail::has_header(request_headers, "Accept"))
    request_headers.emplace_back("Accept", "application/json");

  detail::HttpOptions options;
  options.accept_invalid_certs = config_.dangerous_accept_invalid_certs;
  options.accept_invalid_hostnames = config_.dangerous_accept_invalid_hostnames;
  // An https endpoint must not be turned into plain http by a redirect.
  options.https_only_redirects = !config_.dangerous_insecure_transport_protocol;
  options.headers = std::move(request_headers);
  options.timeout = timeout;
  options.proxy = proxy;

  // Holds the error of the last endpoint that failed in a way worth reporting; it is returned when
  // no endpoint yields a release.
  std::optional<UpdateError> remembered;
  std::optional<ReleaseManifest> release;
  nlohmann::json raw;

  for (const auto& endpoint : config_.endpoints) {
    auto url = endpoint_url(endpoint, current_version_, target_, arch_, bundle_type_);
    if (!url) return std::unexpected(url.error());
    std::string href = url->href();
    KAVUNO_UPDATER_LOG(Debug, "checking for updates {}", href);

    std::string body;
    bool too_big = false;
    // Only a 2xx status lets the body through; the body callback stops before the text would
    // exceed kMaxManifestBytes, 16 MiB, and marks it too big.
    auto result = detail::http_get(
        href, options, [](long status, auto) { return status >= 200 && status <= 299; },
        [&](std::span<const std::byte> chunk) {
          if (body.size() + chunk.size() > kMaxManifestBytes) {
            too_big = true;
            return false;
          }
          body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
          return true;
        });

    using Outcome = detail::HttpResult::Outcome;
    // When no client can be built the whole check ends; a failed send is logged and remembered,
    // and the next endpoint is tried.
    if (result.outcome == Outcome::ClientFailed)
      return std::unexpected(UpdateError::make(Kind::Http, result.error));
    if (result.outcome == Outcome::SendFailed) {
      auto error = UpdateError::make(Kind::Http, result.error);
      KAVUNO_UPDATER_LOG(Error, "failed to check for updates: {}", error.text());
      remembered = std::move(error);
      continue;
    }
    // A non-2xx status only moves on to the next endpoint and leaves `remembered` as it was, so if
    // every endpoint ends here check reports NoRelease.
    if (result.status < 200 || result.status > 299) {
      KAVUNO_UPDATER_LOG(Error, "update endpoint did not respond with a successful status code");
      continue;
    }
    // 204 ends the whole check with no update, even if later endpoints remain.
    if (result.status == 204) {
      KAVUNO_UPDATER_LOG(Debug, "update endpoint returned 204 No Content");
      return std::nullopt;
    }
    // A body that cannot be read or is too big ends the whole check rather than trying the next
    // endpoint.
    if (result.outcome == Outcome::BodyFailed)
      return std::unexpected(UpdateError::make(
          Kind::Http, fmt::format("error decoding response body: {}", result.error)));
    if (too_big)
      return std::unexpected(UpdateError::make(
          Kind::Http, fmt::format("error decoding response body: the body exceeds {} bytes",
                                  kMaxManifestBytes)));

    // Invalid JSON ends the check; a manifest that parses but cannot be decoded is remembered and
    // the next endpoint is tried.
    auto parsed = parse_json(body);
    if (!parsed)
      return std::unexpected(UpdateError::make(
          Kind::Http, fmt::format("error decoding response body: {}", parsed.error())));
    nlohmann::json json = std::move(*parsed);
    auto decoded = decode_manifest(json);
    if (!decoded) {
      KAVUNO_UPDATER_LOG(Error, "failed to deserialize update response: {}",
                         decoded.error().text());
      remembered = std::move(decoded.error());
      continue;
    }
    // The replace handler keeps invalid UTF-8 in the manifest from throwing while it is dumped for
    // the log.
    KAVUNO_UPDATER_LOG(Debug, "update response: {}",
                       json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    KAVUNO_UPDATER_LOG(Debug, "parsed release response {}", decoded->version.to_string());
    // Cleared so an earlier endpoint's error does not override this success.
    remembered.reset();
    release = std::move(*decoded);
    raw = std::move(json);
    break;
  }

  if (remembered) return std::unexpected(std::move(*remembered));
  if (!release) return std::unexpected(UpdateError::make(Kind::NoRelease));

  // For example current 1.2.0 and release 1.1.0: the default comparison gives no update, while the
  // downgrade rule gives one.
  bool is_update = version_rule ? version_rule(current_version_, release->version)
                                : base::compare(release->version, current_version_) > 0;
  if (!is_update) return std::nullopt;

  // Only called once release->platforms is known to be present; a linear scan where the first
  // matching key wins.
  auto lookup = [&](const std::string& key) -> const ReleasePlatform* {
    for (const auto& [k, p] : *release->platforms)
      if (k == key) return &p;
    return nullptr;
  };

  // Without `platforms`, the top-level fields serve every key.
  auto top_level = [&]() -> std::optional<ReleasePlatform> {
    if (release->url && release->signature)
      return ReleasePlatform{release->url.value(), release->signature.value()};
    return std::nullopt;
  };

  std::optional<ReleasePlatform> chosen;
  // A set key must be found exactly, or PlatformNotFound. Without it each key from platform_keys
  // is tried in turn; a manifest without `platforms` yields its top-level url and signature for
  // the first key, when both are present.
  if (platform_key) {
    KAVUNO_UPDATER_LOG(Debug, "Searching for updater target '{}' in release data", *platform_key);
    if (release->platforms) {
      const ReleasePlatform* p = lookup(*platform_key);
      if (!p) return std::unexpected(UpdateError::make(Kind::PlatformNotFound, *platform_key));
      chosen = *p;
    } else {
      chosen = top_level();
      if (!chosen) return std::unexpected(UpdateError::make(Kind::PlatformNotFound, *platform_key));
    }
  } else {
    auto keys = platform_keys();
    for (const auto& key : keys) {
      KAVUNO_UPDATER_LOG(Debug, "Searching for updater target '{}' in release data", key);
      if (!release->platforms) {
        chosen = top_level();
        if (chosen) break;
        continue;
      }
      if (const ReleasePlatform* p = lookup(key)) {
        chosen = *p;
        break;
      }
    }
    // The error lists the keys tried, quoted, for example ["linux-x86_64-deb", "linux-x86_64"].
    if (!chosen) {
      std::vector<std::string> quoted;
      quoted.reserve(keys.size());
      for (const auto& k : keys) quoted.push_back(fmt::format("\"{}\"", k));
      return std::unexpected(
          UpdateError::make(Kind::NoPlatformKey, fmt::format("[{}]", fmt::join(quoted, ", "))));
    }
  }

  // The Update carries everything the later download needs: config, headers, timeout, proxy and
  // the main-thread runner. The release is moved from because nothing reads it after this.
  Update update;
  update.version = release->version.to_string();
  update.current_version = current_version_.to_string();
  update.download_url = std::move(chosen->url);
  update.signature = std::move(chosen->signature);
  update.notes = std::move(release->notes);
  update.pub_date = std::move(release->pub_date);
  update.target = target_;
  update.raw_json = std::move(raw);
  update.install_target = install_target_;
  update.config = config_;
  update.headers = headers;
  update.timeout = timeout;
  update.proxy = proxy;
  update.run_on_main_thread = run_on_main_thread_;
  return update;
}

}  // namespace kavuno::plugins::updater
