// The logging facade: records with level, target, module path, file and line, on spdlog.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace kavuno::base::log {

enum class Level { Error, Warn, Info, Debug };

struct Record {
  Level level;
  std::string target;
  std::string module_path;
  std::string file;
  std::uint32_t line;
  std::string message;
};

// True when a sink is installed; an installed sink takes every level. Without one, records are
// dropped before formatting.
bool enabled();

void write(Level level, std::string_view target, std::string_view module_path,
           std::string_view file, std::uint32_t line, std::string_view message);

template <class... Args>
void record(Level level, std::string_view target, std::string_view module_path,
            std::string_view file, std::uint32_t line, fmt::format_string<Args...> tmpl,
            Args&&... args) {
  if (!enabled()) return;
  write(level, target, module_path, file, line, fmt::format(tmpl, std::forward<Args>(args)...));
}

// Installs a sink that receives every record (tests); nullptr removes it.
void set_sink(std::function<void(const Record&)> sink);

}  // namespace kavuno::base::log

// Writes a record whose arguments are evaluated only when a sink takes it, so a costly argument
// (a whole document serialised, say) costs nothing without one.
#define KAVUNO_LOG(level, target, module_path, file, line, ...)                         \
  do {                                                                                  \
    if (::kavuno::base::log::enabled())                                                 \
      ::kavuno::base::log::record(level, target, module_path, file, line, __VA_ARGS__); \
  } while (false)
