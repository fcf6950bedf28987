// Tables generated at build time (tools/) that build_context reads in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace kavuno_desktop_lib::generated {

// The placeholder in a capability's remote URL that stands for the compiled-in web origin.
inline constexpr std::string_view WEB_ORIGIN_PLACEHOLDER = "{{WEB_ORIGIN}}";

// One resolved grant: for a local grant `remote_url` is empty.
struct GrantRow {
  bool deny;
  std::string_view command;
  std::string_view remote_url;
  std::span<const std::string_view> windows;
  std::span<const std::string_view> webviews;
};

// Grant rows in the order of the resolved map: by command name, then in grant order.
extern const GrantRow RESOLVED_GRANTS[];
extern const std::size_t RESOLVED_GRANT_COUNT;

// The default window icon decoded from icons/32x32.png: RGBA rows from the top.
extern const std::uint32_t DEFAULT_ICON_WIDTH;
extern const std::uint32_t DEFAULT_ICON_HEIGHT;
extern const std::uint8_t DEFAULT_ICON_RGBA[];
extern const std::size_t DEFAULT_ICON_SIZE;

// Every size of the program's icon (icons/: the PNGs and the .ico's images), smallest first.
struct IconRow {
  std::uint32_t width;
  std::uint32_t height;
  const std::uint8_t* rgba;
  std::size_t size;
};
extern const IconRow ICONS[];
extern const std::size_t ICON_COUNT;

}  // namespace kavuno_desktop_lib::generated
