// The application context: everything the shell and its plug-ins need to know about the program
// before any window exists. Built once at start-up, owned by the shell afterwards, never changed.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/semver.hpp"
#include "shell/authority.hpp"

namespace kavuno::shell {

// Built-in assets: key ("/index.html") -> Brotli-compressed bytes living in read-only program data.
class AssetTable {
 public:
  struct Entry {
    std::string_view key;
    std::span<const std::uint8_t> brotli;
  };

  AssetTable() = default;
  explicit AssetTable(std::vector<Entry> entries) : entries_(std::move(entries)) {}

  // Exact-key lookup; nullptr when the key is not in the table.
  const Entry* find(std::string_view key) const {
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const Entry& e) { return e.key == key; });
    return it == entries_.end() ? nullptr : &*it;
  }
  std::span<const Entry> entries() const { return entries_; }

  // Content-security hashes for every page and per page; no policy is set, so both stay empty.
  const std::vector<std::string>& global_csp_hashes() const { return global_csp_hashes_; }
  const std::map<std::string, std::vector<std::string>>& page_csp_hashes() const {
    return page_csp_hashes_;
  }

 private:
  std::vector<Entry> entries_;
  std::vector<std::string> global_csp_hashes_;
  std::map<std::string, std::vector<std::string>> page_csp_hashes_;
};

// An RGBA image (4 bytes a pixel: red, green, blue, alpha; rows from the top) kept in place.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const std::uint8_t> rgba;
};

enum class IpcIsolation { Plain, SeparateFrame };

struct SecuritySettings {
  std::optional<std::string> csp;
  std::optional<std::string> dev_csp;
  bool freeze_prototype = false;
  bool disable_asset_csp_rewriting = false;
  bool asset_protocol_enabled = false;
  std::vector<std::string> asset_protocol_scope;
  IpcIsolation ipc = IpcIsolation::Plain;
  std::vector<std::string> capabilities;  // empty: every capability file of the project applies
  std::map<std::string, std::string> asset_headers;
};

struct AppSettings {
  std::vector<nlohmann::json> windows;  // windows made from configuration; none here
  std::optional<nlohmann::json> tray_icon;
  std::optional<std::map<std::string, std::string>> directory_overrides;
  bool macos_private_api = false;
  bool global_page_api = false;  // the shell's page API as a global object in every page
  bool linux_app_id = false;
  SecuritySettings security;
};

struct BuildSettings {
  std::string frontend_dist;  // the folder whose content becomes the asset table
  std::optional<std::string> dev_url;
  std::optional<std::string> runner;
  std::optional<std::string> dev_command;
  std::optional<std::string> build_command;
  std::optional<std::string> bundle_command;
  std::optional<std::vector<std::string>> features;
  std::vector<std::string> watched_folders;
  std::uint8_t dev_tools = 0;        // page inspector in release builds
  std::uint8_t compress_assets = 1;  // assets are stored Brotli-compressed
};

struct BundleSettings {
  bool active = false;
  std::string targets = "all";
  std::vector<std::string> icons;
  bool updater_artifacts = false;
  bool local_tools_dir = false;
  std::vector<std::string> resources;
  std::vector<std::string> external_binaries;
  std::vector<nlohmann::json> file_associations;
  std::optional<std::string> publisher;
  std::optional<std::string> homepage;
  std::optional<std::string> copyright;
  std::optional<std::string> license;
  std::optional<std::string> license_file;
  std::optional<std::string> category;
  std::optional<std::string> short_description;
  std::optional<std::string> long_description;
  // Per-platform sections, at the platform's defaults (empty objects).
  nlohmann::json windows_section = nlohmann::json::object();
  nlohmann::json linux_section = nlohmann::json::object();
  nlohmann::json macos_section = nlohmann::json::object();
  nlohmann::json ios_section = nlohmann::json::object();
  nlohmann::json android_section = nlohmann::json::object();
};

// Plug-in name -> its settings ("updater" -> {"endpoints", "pubkey", "windows"}).
using PluginSettings = std::map<std::string, nlohmann::json>;

struct Config {
  std::optional<std::string> schema;
  std::string product_name;
  std::string main_binary_name;
  std::string version;  // as text
  std::string identifier;
  AppSettings app;
  BuildSettings build;
  BundleSettings bundle;
  PluginSettings plugins;

  // The settings of one plug-in, or nullptr.
  const nlohmann::json* plugin(std::string_view name) const {
    auto it = plugins.find(std::string(name));
    return it == plugins.end() ? nullptr : &it->second;
  }
};

struct PackageInfo {
  std::string name;
  kavuno::base::Version version;  // the running version updates compare against
  std::string_view authors;
  std::string_view description;
  std::string_view package_name;
};

struct Context {
  Config config;
  PackageInfo package_info;
  Image default_window_icon;  // given to windows that set no icon of their own
  // Every size of the program's icon, smallest first: windows get them all, so that the desktop
  // picks a sharp one for each place; the About dialog a large one.
  std::vector<Image> window_icons;
  std::optional<Image> app_icon;
  AssetTable assets;
  CommandAuthority authority;
  std::vector<std::string> plugin_page_scripts;
};

}  // namespace kavuno::shell
