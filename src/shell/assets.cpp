/*
 * Answers asset-scheme requests from the built-in asset table. A URL becomes a relative path, the
 * path expands into a chain of table keys, and the first key found is Brotli-decoded and typed
 * from its body and the request path. Every response, found or not, carries the same cross-origin
 * header.
 */
#include "shell/assets.hpp"

#include <algorithm>
#include <cctype>

#include <brotli/decode.h>
#include <fmt/format.h>

#include "base/url.hpp"
#include "base/utf8.hpp"
#include "shell/window.hpp"

namespace kavuno::shell {
namespace {

// ASCII case-insensitive suffix test, so "PAGE.HTML" ends with ".html"; tolower gets unsigned char
// values because a negative char is undefined for it.
bool iends_with(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  return std::equal(suffix.begin(), suffix.end(), s.end() - suffix.size(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) ==
           std::tolower(static_cast<unsigned char>(b));
  });
}

bool starts_with_doctype_html(std::string_view body) {
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  // Leading whitespace is skipped, and the body is compared lowercased against the lowercase
  // literal, so "<!DOCTYPE HTML" counts.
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
  // SVG is checked first, so an .svg file is never sniffed as HTML. The body sniff comes before
  // the extension table, so "notes.txt" starting with a doctype is text/html. The type uses the
  // request path, not the matched key: "docs" served from "/docs/index.html" is text/html only
  // through the sniff.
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
  // Example: "<origin>/docs/?x=1" loses "?x=1", then the origin, then the trailing slash, and
  // decodes to "docs". A URL not starting with the origin leaves nothing and asks for index.html.
  url = url.substr(0, url.find_first_of("?#"));
  std::string_view origin = ASSET_ORIGIN;
  std::string_view rest = url.starts_with(origin) ? url.substr(origin.size()) : std::string_view();
  if (rest.ends_with('/')) rest.remove_suffix(1);
  std::string path = base::utf8_lossy(base::percent_decode(rest));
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
  // Output is taken 16384 bytes at a time while the decoder reports a full buffer; a truncated
  // stream ends needing more input and yields nullopt.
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
    // A decode failure ends the search rather than trying later keys, so the answer is the 500.
    if (!body) break;  // a stream that does not decode counts as not found
    return {200, content_type(path, *body), headers, std::move(*body)};
  }
  return {500, "text/plain", headers, fmt::format("asset not found: {}", path)};
}

}  // namespace kavuno::shell
