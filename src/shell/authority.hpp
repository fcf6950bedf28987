// The command authority: permission manifests, resolved grants, the patterns grants are matched
// with, and resolve access. Deciding a page call on top of this lives in shell/invoke.hpp.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace kavuno::shell {

// A scope value: null, boolean, number (int64 or double), text, list or ordered map.
using ScopeValue = nlohmann::json;

// Target platforms a permission may be limited to (stored as one byte each).
enum class TargetPlatform : std::uint8_t { Windows, Linux, MacOS, Android, Ios };

struct Permission {
  std::string identifier;  // equal to its key in the manifest
  std::optional<std::string> description;
  std::vector<std::string> allow_commands;
  std::vector<std::string> deny_commands;
  std::optional<std::vector<ScopeValue>> allow_scope;
  std::optional<std::vector<ScopeValue>> deny_scope;
  std::optional<std::vector<TargetPlatform>> platforms;
  std::uint64_t version = 0;
};

struct PermissionSet {
  std::string identifier;
  std::string description;
  // Members: a permission of the same manifest ("allow-listen") or another manifest's set
  // ("core:path:default"), in their fixed order.
  std::vector<std::string> permissions;
};

struct Manifest {
  std::optional<PermissionSet> default_permission;
  std::map<std::string, Permission> permissions;  // byte order of the identifier
  std::map<std::string, PermissionSet> permission_sets;
  std::optional<nlohmann::json> global_scope_schema;
};

// Manifest name ("core", "core:app", ..., "window-state") -> manifest, in byte order.
using Manifests = std::map<std::string, Manifest>;

// A glob over window and web-view labels: '*' any run, '?' one character, '[...]' a class
// ('!' or '^' negates, 'a-z' ranges). Everything else matches itself, letter case included.
class LabelPattern {
 public:
  static std::expected<LabelPattern, std::string> compile(std::string_view glob) {
    for (std::size_t i = 0; i < glob.size(); ++i) {
      if (glob[i] != '[') continue;
      std::size_t j = i + 1;
      if (j < glob.size() && (glob[j] == '!' || glob[j] == '^')) ++j;
      if (j < glob.size() && glob[j] == ']') ++j;  // a leading ']' is a member
      while (j < glob.size() && glob[j] != ']') ++j;
      if (j >= glob.size()) {
        return std::unexpected("unclosed character class in pattern \"" + std::string(glob) +
                               "\" at " + std::to_string(i));
      }
      i = j;
    }
    return LabelPattern(std::string(glob));
  }

  const std::string& text() const { return text_; }
  bool matches(std::string_view label) const { return match(text_, label); }

  friend bool operator==(const LabelPattern&, const LabelPattern&) = default;

 private:
  explicit LabelPattern(std::string text) : text_(std::move(text)) {}

  // Matches one class starting at p[0] == '['; returns the index after ']' and whether c fits.
  static std::pair<std::size_t, bool> match_class(std::string_view p, char c) {
    std::size_t i = 1;
    bool negate = false;
    if (i < p.size() && (p[i] == '!' || p[i] == '^')) {
      negate = true;
      ++i;
    }
    bool hit = false;
    bool first = true;
    while (i < p.size() && (p[i] != ']' || first)) {
      first = false;
      if (i + 2 < p.size() && p[i + 1] == '-' && p[i + 2] != ']') {
        if (static_cast<unsigned char>(p[i]) <= static_cast<unsigned char>(c) &&
            static_cast<unsigned char>(c) <= static_cast<unsigned char>(p[i + 2])) {
          hit = true;
        }
        i += 3;
      } else {
        if (p[i] == c) hit = true;
        ++i;
      }
    }
    return {i + 1, hit != negate};
  }

  // Iterative glob matching with single-star backtracking: linear for patterns without '*'.
  static bool match(std::string_view p, std::string_view s) {
    std::size_t pi = 0, si = 0;
    std::size_t star = std::string_view::npos, star_s = 0;
    while (si < s.size()) {
      if (pi < p.size() && p[pi] == '*') {
        star = ++pi;
        star_s = si;
        continue;
      }
      if (pi < p.size()) {
        if (p[pi] == '?') {
          ++pi;
          ++si;
          continue;
        }
        if (p[pi] == '[') {
          auto [next, hit] = match_class(p.substr(pi), s[si]);
          if (hit) {
            pi += next;
            ++si;
            continue;
          }
        } else if (p[pi] == s[si]) {
          ++pi;
          ++si;
          continue;
        }
      }
      if (star == std::string_view::npos) return false;
      pi = star;
      si = ++star_s;
    }
    while (pi < p.size() && p[pi] == '*') ++pi;
    return pi == p.size();
  }

  std::string text_;
};

// A compiled remote URL pattern: its source text and a matcher over a page's full URL.
// The matcher comes from the URL Pattern implementation; the shell only calls it.
class RemoteUrlPattern {
 public:
  using Matcher = std::function<bool(std::string_view url)>;

  RemoteUrlPattern(std::string text, Matcher matcher)
      : text_(std::move(text)), matcher_(std::move(matcher)) {}

  const std::string& text() const { return text_; }
  bool matches(std::string_view url) const { return matcher_ && matcher_(url); }

 private:
  std::string text_;
  Matcher matcher_;
};

// One grant of a command: where the call may come from and which windows/web views may make it.
struct Grant {
  std::optional<RemoteUrlPattern> remote;  // absent: the grant is for local pages
  std::vector<LabelPattern> windows;
  std::vector<LabelPattern> webviews;
  std::optional<std::uint64_t> scope_id;

  bool is_local() const { return !remote.has_value(); }
};

// Command name ("plugin:window|start_dragging") -> its grants, in order.
using CommandGrants = std::map<std::string, std::vector<Grant>>;

struct ResolvedGrants {
  CommandGrants allowed;
  CommandGrants denied;
  std::map<std::uint64_t, std::vector<ScopeValue>> command_scopes;
  std::map<std::string, std::vector<ScopeValue>> global_scopes;
  bool has_app_manifest = false;  // the application defines access rules for its own commands
};

// Where a call comes from: a page the shell serves itself (local), or any other page, with the
// calling frame's full URL (remote).
struct RequestOrigin {
  std::optional<std::string> remote_url;  // absent: local

  static RequestOrigin local() { return {}; }
  static RequestOrigin remote(std::string url) { return {std::move(url)}; }
  bool is_local() const { return !remote_url.has_value(); }
};

// Holds the manifests (never consulted) and the resolved grants; built once, never changed.
class CommandAuthority {
 public:
  CommandAuthority() = default;
  CommandAuthority(Manifests manifests, ResolvedGrants grants)
      : manifests_(std::move(manifests)), grants_(std::move(grants)) {}

  const Manifests& manifests() const { return manifests_; }
  const ResolvedGrants& grants() const { return grants_; }

  // The grants of `command` that match the origin and the web-view label (or, failing that, the
  // window label), in order; empty when the call is not allowed. A denied grant matching the
  // origin alone refuses the command outright.
  std::vector<const Grant*> resolve_access(std::string_view command, std::string_view window,
                                           std::string_view webview,
                                           const RequestOrigin& origin) const;

 private:
  Manifests manifests_;
  ResolvedGrants grants_;
};

}  // namespace kavuno::shell
