// The program's own log records: target and module path "kavuno_desktop_lib", file "src/lib",
// and each record's fixed line.
#pragma once

#include "base/log.hpp"

// Writes one record; the arguments are evaluated only when a sink takes records.
#define KAVUNO_LIB_LOG(level, line, ...)                                                   \
  do {                                                                                     \
    if (::kavuno::base::log::enabled())                                                    \
      ::kavuno::base::log::record(::kavuno::base::log::Level::level, "kavuno_desktop_lib", \
                                  "kavuno_desktop_lib", "src/lib", line, __VA_ARGS__);     \
  } while (false)
