/*
 * Decides which grants let a command through. Denied grants veto on origin alone, before any
 * labels are checked; allowed grants are kept when both their origin and a label pattern match.
 */
#include "shell/authority.hpp"

#include <algorithm>

namespace kavuno::shell {
namespace {

bool origin_matches(const Grant& grant, const RequestOrigin& origin) {
  // A local grant matches only a local call; a remote grant needs a remote call whose URL its
  // pattern accepts.
  if (!grant.remote || !origin.remote_url) return !grant.remote && !origin.remote_url;
  return grant.remote->matches(*origin.remote_url);
}

bool any_matches(const std::vector<LabelPattern>& patterns, std::string_view label) {
  return std::ranges::any_of(patterns, [&](const LabelPattern& p) { return p.matches(label); });
}

}  // namespace

std::vector<const Grant*> CommandAuthority::resolve_access(std::string_view command,
                                                           std::string_view window,
                                                           std::string_view webview,
                                                           const RequestOrigin& origin) const {
  std::string name(command);
  if (auto denied = grants_.denied.find(name); denied != grants_.denied.end()) {
    for (const Grant& grant : denied->second)
      if (origin_matches(grant, origin)) return {};
  }
  std::vector<const Grant*> taken;
  auto allowed = grants_.allowed.find(name);
  if (allowed == grants_.allowed.end()) return taken;
  for (const Grant& grant : allowed->second) {
    if (!origin_matches(grant, origin)) continue;
    // Either label suffices, so a grant naming window "main" admits any web view inside it.
    if (any_matches(grant.webviews, webview) || any_matches(grant.windows, window))
      taken.push_back(&grant);
  }
  return taken;
}

}  // namespace kavuno::shell
