/*
 * Checks that the built-in asset table holds exactly one entry, "/index.html", whose Brotli stream
 * is smaller than the offline page source file and decodes back to exactly its bytes. A local
 * streaming decoder inflates the stored stream in 4 KiB steps for the comparison.
 */
#include <brotli/decode.h>
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "lib/context.hpp"

namespace {

std::optional<std::string> decode(std::span<const std::uint8_t> stream) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  std::string out;
  const std::uint8_t* in = stream.data();
  size_t avail_in = stream.size();
  BrotliDecoderResult result;
  // The decoder fills at most one 4096-byte buffer per call, so the loop repeats while it reports
  // that it needs more output room.
  do {
    std::uint8_t buffer[4096];
    std::uint8_t* next_out = buffer;
    size_t avail_out = sizeof buffer;
    result = BrotliDecoderDecompressStream(state, &avail_in, &in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<char*>(buffer), sizeof buffer - avail_out);
  } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(state);
  // A truncated stream, or bytes left over after the stream's end, both give nullopt and so fail
  // the comparison.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  return out;
}

TEST(OfflinePage, StoredBrotliFormDecodesToThePage) {
  std::ifstream file(KAVUNO_SOURCE_DIR "/offline/index.html", std::ios::binary);
  std::stringstream page;
  page << file.rdbuf();
  ASSERT_FALSE(page.str().empty());

  const auto table = kavuno_desktop_lib::asset_table();
  ASSERT_EQ(table.entries().size(), 1u);
  const auto* entry = table.find("/index.html");
  ASSERT_NE(entry, nullptr);
  // The stored form must be strictly smaller than the page, or storing it compressed would gain
  // nothing.
  EXPECT_LT(entry->brotli.size(), page.str().size());
  EXPECT_EQ(decode(entry->brotli), page.str());
}

}  // namespace
