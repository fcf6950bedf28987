// Draws the bundle icons: a dark rounded square with a white mark of three rounded squares in a
// two-by-two grid (the bottom-right cell left dark), on a transparent margin.
// Usage: draw_icons ICON_DIR   (writes 32x32.png, 128x128.png, 128x128@2x.png, icon.icns, icon.ico)
#include <png.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// Geometry on the 32-unit grid of the 32 x 32 icon; larger sizes scale it.
struct Box {
  double x0, y0, x1, y1, radius;
};
// Edges sit a quarter pixel inside the 32-pixel grid, so the outermost pixels of the tile and of
// each mark are partly covered: soft edges rather than hard steps.
constexpr Box kTile{3.25, 3.25, 28.75, 28.75, 5.5};
constexpr Box kMarks[] = {{8.25, 8.25, 14.75, 14.75, 1.5},
                          {17.25, 8.25, 23.75, 14.75, 1.5},
                          {8.25, 17.25, 14.75, 23.75, 1.5}};
constexpr std::uint8_t kDark[3] = {0x29, 0x2B, 0x2A};
constexpr int kSamples = 16;  // per axis and pixel

bool inside(const Box& b, double x, double y) {
  if (x < b.x0 || x >= b.x1 || y < b.y0 || y >= b.y1) return false;
  double dx = 0, dy = 0;
  if (x < b.x0 + b.radius) dx = b.x0 + b.radius - x;
  if (x > b.x1 - b.radius) dx = x - (b.x1 - b.radius);
  if (y < b.y0 + b.radius) dy = b.y0 + b.radius - y;
  if (y > b.y1 - b.radius) dy = y - (b.y1 - b.radius);
  return dx * dx + dy * dy <= b.radius * b.radius;
}

std::vector<std::uint8_t> draw(int size) {
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(size) * size * 4, 0);
  double unit = 32.0 / size;
  for (int py = 0; py < size; ++py) {
    for (int px = 0; px < size; ++px) {
      int tile = 0, mark = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          double x = (px + (sx + 0.5) / kSamples) * unit;
          double y = (py + (sy + 0.5) / kSamples) * unit;
          if (!inside(kTile, x, y)) continue;
          ++tile;
          for (const auto& m : kMarks) {
            if (inside(m, x, y)) {
              ++mark;
              break;
            }
          }
        }
      }
      if (tile == 0) continue;
      // The mark lies inside the tile: blend white over dark by the mark's share of the tile.
      std::uint8_t* p = &rgba[(static_cast<std::size_t>(py) * size + px) * 4];
      double w = static_cast<double>(mark) / tile;
      for (int c = 0; c < 3; ++c)
        p[c] = static_cast<std::uint8_t>(kDark[c] + (255 - kDark[c]) * w + 0.5);
      p[3] = static_cast<std::uint8_t>(255.0 * tile / (kSamples * kSamples) + 0.5);
    }
  }
  return rgba;
}

std::vector<std::uint8_t> png_bytes(int size) {
  auto pixels = draw(size);
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = size;
  image.height = size;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t length = 0;
  if (!png_image_write_to_memory(&image, nullptr, &length, 0, pixels.data(), 0, nullptr)) {
    std::fprintf(stderr, "draw_icons: %s\n", image.message);
    std::exit(1);
  }
  std::vector<std::uint8_t> out(length);
  if (!png_image_write_to_memory(&image, out.data(), &length, 0, pixels.data(), 0, nullptr)) {
    std::fprintf(stderr, "draw_icons: %s\n", image.message);
    std::exit(1);
  }
  out.resize(length);
  return out;
}

void put_be32(std::vector<std::uint8_t>& v, std::uint32_t n) {
  for (int s = 24; s >= 0; s -= 8) v.push_back(static_cast<std::uint8_t>(n >> s));
}
void put_le16(std::vector<std::uint8_t>& v, std::uint16_t n) {
  v.push_back(static_cast<std::uint8_t>(n));
  v.push_back(static_cast<std::uint8_t>(n >> 8));
}
void put_le32(std::vector<std::uint8_t>& v, std::uint32_t n) {
  for (int s = 0; s < 32; s += 8) v.push_back(static_cast<std::uint8_t>(n >> s));
}

// Apple icon image: "icns", total length, then (type, length, PNG) elements.
std::vector<std::uint8_t> icns() {
  struct Element {
    const char* type;
    int size;
  };
  const Element elements[] = {{"icp4", 16},  {"icp5", 32},  {"ic11", 32},  {"ic07", 128},
                              {"ic12", 64},  {"ic08", 256}, {"ic13", 256}, {"ic09", 512},
                              {"ic14", 512}, {"ic10", 1024}};
  std::vector<std::uint8_t> body;
  for (const auto& e : elements) {
    auto png = png_bytes(e.size);
    body.insert(body.end(), e.type, e.type + 4);
    put_be32(body, static_cast<std::uint32_t>(png.size() + 8));
    body.insert(body.end(), png.begin(), png.end());
  }
  std::vector<std::uint8_t> out = {'i', 'c', 'n', 's'};
  put_be32(out, static_cast<std::uint32_t>(body.size() + 8));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Windows icon: ICONDIR, one ICONDIRENTRY per size, PNG-compressed images.
std::vector<std::uint8_t> ico() {
  const int sizes[] = {16, 24, 32, 48, 64, 256};
  std::vector<std::vector<std::uint8_t>> images;
  for (int s : sizes) images.push_back(png_bytes(s));
  std::vector<std::uint8_t> out;
  put_le16(out, 0);
  put_le16(out, 1);
  put_le16(out, static_cast<std::uint16_t>(images.size()));
  std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(images.size());
  for (std::size_t i = 0; i < images.size(); ++i) {
    std::uint8_t dim = sizes[i] >= 256 ? 0 : static_cast<std::uint8_t>(sizes[i]);
    out.push_back(dim);
    out.push_back(dim);
    out.push_back(0);  // no palette
    out.push_back(0);
    put_le16(out, 1);   // planes
    put_le16(out, 32);  // bits per pixel
    put_le32(out, static_cast<std::uint32_t>(images[i].size()));
    put_le32(out, offset);
    offset += static_cast<std::uint32_t>(images[i].size());
  }
  for (const auto& img : images) out.insert(out.end(), img.begin(), img.end());
  return out;
}

void write(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) {
    std::fprintf(stderr, "draw_icons: cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s ICON_DIR\n", argv[0]);
    return 2;
  }
  std::string dir = argv[1];
  write(dir + "/32x32.png", png_bytes(32));
  write(dir + "/128x128.png", png_bytes(128));
  write(dir + "/128x128@2x.png", png_bytes(256));
  write(dir + "/icon.icns", icns());
  write(dir + "/icon.ico", ico());
  return 0;
}
