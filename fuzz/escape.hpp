// Shows fuzz inputs readably in oracle reports.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

inline std::string escaped(std::string_view s) { return fmt::format("{:?}", s); }
