// Resolves the capability files into the table of grants the command authority is built from.
// Usage: resolve_grants OUT.cpp CAPABILITY.json...
//
// A capability file:
//   {
//     "identifier": "main-window",
//     "windows": ["main"],            // label globs of the windows it applies to
//     "webviews": [],                 // optional: label globs of web views
//     "local": true,                  // grant to pages the shell serves itself
//     "remote": {"urls": ["{{WEB_ORIGIN}}/*"]},  // optional: URL patterns of remote pages
//     "permissions": ["core:window:allow-start-dragging", "core:path:default", ...]
//   }
// A permission names "<manifest>:<permission or set>"; "default" is the manifest's default set.
// "{{WEB_ORIGIN}}" is filled in with the compiled-in web origin when the context is built.
#include <cstdio>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cpp_emit.hpp"
#include "lib/context_manifests.hpp"

using kavuno::shell::Manifests;
using namespace kavuno::tools;

namespace {

struct Row {
  std::string remote_url;  // empty: local
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
};

struct Commands {
  std::set<std::string> allow;
  std::set<std::string> deny;
};

std::vector<std::string> string_list(const nlohmann::json& cap, const char* key,
                                     const std::string& file) {
  std::vector<std::string> out;
  if (!cap.contains(key)) return out;
  const auto& list = cap.at(key);
  if (!list.is_array()) throw std::runtime_error(file + ": \"" + key + "\" must be a list");
  for (const auto& item : list) {
    if (!item.is_string()) throw std::runtime_error(file + ": \"" + key + "\" holds a non-text");
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Adds the commands that permission `id` ("core:window:allow-start-dragging", "core:default")
// allows and denies.
void resolve(const Manifests& manifests, const std::string& id, Commands& out,
             std::set<std::string>& seen) {
  if (!seen.insert(id).second) return;
  auto colon = id.rfind(':');
  if (colon == std::string::npos) throw std::runtime_error("permission without a manifest: " + id);
  std::string manifest_name = id.substr(0, colon);
  std::string name = id.substr(colon + 1);
  auto m = manifests.find(manifest_name);
  if (m == manifests.end()) throw std::runtime_error("unknown manifest in permission: " + id);
  const auto& manifest = m->second;

  const kavuno::shell::PermissionSet* set = nullptr;
  if (name == "default" && manifest.default_permission) set = &*manifest.default_permission;
  if (auto s = manifest.permission_sets.find(name); s != manifest.permission_sets.end()) {
    set = &s->second;
  }
  if (set) {
    for (const auto& member : set->permissions) {
      resolve(manifests,
              member.find(':') == std::string::npos ? manifest_name + ":" + member : member, out,
              seen);
    }
    return;
  }
  auto p = manifest.permissions.find(name);
  if (p == manifest.permissions.end()) throw std::runtime_error("unknown permission: " + id);
  // Grants carry no scopes; a scoped permission would silently widen or narrow nothing.
  if (p->second.allow_scope || p->second.deny_scope) {
    throw std::runtime_error("scoped permissions are not supported in capabilities: " + id);
  }
  for (const auto& c : p->second.allow_commands) {
    out.allow.insert(kavuno_desktop_lib::page_command_name(manifest_name, c));
  }
  for (const auto& c : p->second.deny_commands) {
    out.deny.insert(kavuno_desktop_lib::page_command_name(manifest_name, c));
  }
}

std::string list_literal(const std::string& name, const std::vector<std::string>& items,
                         std::string& decls) {
  if (items.empty()) return "{}";
  decls += "constexpr std::string_view " + name + "[] = {";
  for (std::size_t i = 0; i < items.size(); ++i) {
    decls += (i ? ", " : "") + cpp_string(items[i]);
  }
  decls += "};\n";
  return name;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s OUT.cpp CAPABILITY.json...\n", argv[0]);
    return 2;
  }
  try {
    const Manifests manifests = kavuno_desktop_lib::build_manifests();
    std::map<std::string, std::vector<Row>> allowed, denied;
    std::set<std::string> identifiers;

    for (int i = 2; i < argc; ++i) {
      std::string file = argv[i];
      std::string text;
      if (!read_file(file, text)) throw std::runtime_error("cannot read " + file);
      nlohmann::json cap = nlohmann::json::parse(text);
      if (!cap.is_object()) throw std::runtime_error(file + ": not a JSON object");
      std::string identifier = cap.value("identifier", "");
      if (identifier.empty()) throw std::runtime_error(file + ": no \"identifier\"");
      if (!identifiers.insert(identifier).second) {
        throw std::runtime_error(file + ": identifier \"" + identifier + "\" used twice");
      }
      auto windows = string_list(cap, "windows", file);
      auto webviews = string_list(cap, "webviews", file);
      if (windows.empty() && webviews.empty()) {
        throw std::runtime_error(file + ": grants to no window or web view");
      }
      bool local = cap.value("local", true);
      std::vector<std::string> remotes;
      if (cap.contains("remote")) remotes = string_list(cap.at("remote"), "urls", file);

      Commands commands;
      std::set<std::string> seen;
      for (const auto& id : string_list(cap, "permissions", file)) {
        resolve(manifests, id, commands, seen);
      }

      auto add = [&](std::map<std::string, std::vector<Row>>& map, const std::string& command) {
        auto& rows = map[command];
        if (local) rows.push_back({"", windows, webviews});
        for (const auto& url : remotes) rows.push_back({url, windows, webviews});
      };
      for (const auto& c : commands.allow) add(allowed, c);
      for (const auto& c : commands.deny) add(denied, c);
    }

    std::string decls, rows;
    std::size_t count = 0;
    auto emit = [&](bool deny, const std::map<std::string, std::vector<Row>>& map) {
      for (const auto& [command, list] : map) {
        for (const auto& row : list) {
          std::string n = std::to_string(count++);
          rows += std::string("    {") + (deny ? "true" : "false") + ", " + cpp_string(command) +
                  ", " + cpp_string(row.remote_url) + ", " +
                  list_literal("windows_" + n, row.windows, decls) + ", " +
                  list_literal("webviews_" + n, row.webviews, decls) + "},\n";
        }
      }
    };
    emit(false, allowed);
    emit(true, denied);

    std::string out =
        "// Generated by tools/resolve_grants from capabilities/; do not edit.\n"
        "#include \"lib/context_data.hpp\"\n\n"
        "namespace kavuno_desktop_lib::generated {\n"
        "namespace {\n" +
        decls +
        "}  // namespace\n\n"
        "const GrantRow RESOLVED_GRANTS[] = {\n" +
        (count ? rows : "    {false, {}, {}, {}, {}},\n") +
        "};\n"
        "const std::size_t RESOLVED_GRANT_COUNT = " +
        std::to_string(count) +
        ";\n\n"
        "}  // namespace kavuno_desktop_lib::generated\n";
    if (!write_if_changed(argv[1], out))
      throw std::runtime_error(std::string("cannot write ") + argv[1]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "resolve_grants: %s\n", e.what());
    return 1;
  }
  return 0;
}
