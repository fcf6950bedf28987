// Helpers for generators that write C++ source.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

namespace kavuno::tools {

// A C++ string literal of any bytes (octal escapes keep it unambiguous).
inline std::string cpp_string(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f || c == '?') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

// The bytes as a brace-enclosed list, 16 a line.
inline std::string cpp_bytes(std::span<const std::uint8_t> bytes) {
  std::string out = "{";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 16 == 0) out += "\n    ";
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02x,", bytes[i]);
    out += buf;
  }
  out += "\n}";
  return out;
}

// Writes `text` to `path` only when it differs, so unchanged output does not trigger rebuilds.
inline bool write_if_changed(const std::string& path, const std::string& text) {
  if (std::FILE* in = std::fopen(path.c_str(), "rb")) {
    std::string old;
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) old.append(buf, n);
    std::fclose(in);
    if (old == text) return true;
  }
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (!out) return false;
  bool ok = std::fwrite(text.data(), 1, text.size(), out) == text.size();
  ok = std::fclose(out) == 0 && ok;
  return ok;
}

inline bool read_file(const std::string& path, std::string& out) {
  std::FILE* in = std::fopen(path.c_str(), "rb");
  if (!in) return false;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) out.append(buf, n);
  bool ok = !std::ferror(in);
  std::fclose(in);
  return ok;
}

}  // namespace kavuno::tools
