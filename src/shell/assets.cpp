#include "shell/assets.hpp"

#include <algorithm>
#include <cctype>

#include <brotli/decode.h>
#include <fmt/format.h>

#include "shell/window.hpp"

namespace kavuno::shell {
namespace {

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view in) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() + 0 && hex(in[i + 1]) >= 0 && hex(in[i + 2]) >= 0) {
      out += static_cast<char>(hex(in[i + 1]) * 16 + hex(in[i + 2]));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

// UTF-8 with every ill-formed sequence (maximal subpart) replaced by U+FFFD.
std::string utf8_lossy(std::string_view in) {
  static constexpr std::string_view replacement = "\xEF\xBF\xBD";
  std::string out;
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(in[k]); };
  while (i < in.size()) {
    unsigned char b = byte(i);
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      out += replacement;
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool ok = true;
    for (std::size_t k = 0; k < need; ++k, ++j) {
      unsigned char lower = k == 0 ? lo : 0x80, upper = k == 0 ? hi : 0xBF;
      if (j >= in.size() || byte(j) < lower || byte(j) > upper) {
        ok = false;
        break;
      }
    }
    if (ok) {
      out.append(in.substr(i, need + 1));
    } else {
      out += replacement;
    }
    i = j;
  }
  return out;
}

bool iends_with(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  return std::equal(suffix.begin(), suffix.end(), s.end() - suffix.size(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) ==
           std::tolower(static_cast<unsigned char>(b));
  });
}

bool starts_with_doctype_html(std::string_view body) {
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  while (!body.empty() && std::isspace(static_cast<unsigned char>(body.front())))
    body.remove_prefix(1);
  constexpr std::string_view doctype = "<!doctype html";
  if (body.size() < doctype.size()) return false;
  for (std::size_t i = 0; i < doctype.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(body[i])) != doctype[i]) return false;
  return true;
}

// The content type: from the content for HTML, from the path for SVG, else by extension.
std::string content_type(std::string_view path, std::string_view body) {
  if (iends_with(path, ".svg")) return "image/svg+xml";
  if (starts_with_doctype_html(body) || iends_with(path, ".html") || iends_with(path, ".htm"))
    return "text/html";
  static constexpr std::pair<std::string_view, std::string_view> types[] = {
      {".js", "text/javascript"},    {".mjs", "text/javascript"},
      {".css", "text/css"},          {".json", "application/json"},
      {".png", "image/png"},         {".ico", "image/vnd.microsoft.icon"},
      {".wasm", "application/wasm"}, {".txt", "text/plain"},
      {".woff2", "font/woff2"}};
  for (auto [ext, type] : types)
    if (iends_with(path, ext)) return std::string(type);
  return "application/octet-stream";
}

}  // namespace

std::string asset_request_path(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  std::string_view origin = ASSET_ORIGIN;
  std::string_view rest = url.starts_with(origin) ? url.substr(origin.size()) : std::string_view();
  if (rest.ends_with('/')) rest.remove_suffix(1);
  std::string path = utf8_lossy(percent_decode(rest));
  if (path.empty()) return "index.html";
  if (path.starts_with('/')) path.erase(0, 1);
  return path;
}

std::vector<std::string> asset_fallback_keys(std::string_view path) {
  std::string p(path);
  return {"/" + p, "/" + p + ".html", "/" + p + "/index.html", "/index.html"};
}

std::optional<std::string> brotli_decode(std::span<const std::uint8_t> stream) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  std::string out;
  const std::uint8_t* next_in = stream.data();
  std::size_t avail_in = stream.size();
  BrotliDecoderResult result;
  do {
    std::uint8_t buffer[16384];
    std::uint8_t* next_out = buffer;
    std::size_t avail_out = sizeof buffer;
    result =
        BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - avail_out);
  } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(state);
  if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

AssetResponse serve_asset(const AssetTable& assets, std::string_view url) {
  std::string path = asset_request_path(url);
  std::vector<std::pair<std::string, std::string>> headers = {
      {"Access-Control-Allow-Origin", ASSET_ORIGIN}};
  for (const std::string& key : asset_fallback_keys(path)) {
    const AssetTable::Entry* entry = assets.find(key);
    if (!entry) continue;
    auto body = brotli_decode(entry->brotli);
    if (!body) break;  // a stream that does not decode counts as not found
    return {200, content_type(path, *body), headers, std::move(*body)};
  }
  return {500, "text/plain", headers, fmt::format("asset not found: {}", path)};
}

}  // namespace kavuno::shell
