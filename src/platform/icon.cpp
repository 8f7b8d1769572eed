// Reading the images out of a Windows icon file: a six-byte header, one sixteen-byte entry per
// image (size, offset), then the images; ours are all PNG.
#include <algorithm>
#include <cstring>

#include "platform/platform.h"

namespace borvanek::platform {

namespace {

std::uint32_t le16(const std::uint8_t* p) { return p[0] | (p[1] << 8); }
// The top byte is widened before the shift by 24 so it cannot reach the sign bit of an int.
std::uint32_t le32(const std::uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t(p[3]) << 24);
}

constexpr std::uint8_t kPNG[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

}  // namespace

std::vector<std::span<const std::uint8_t>> IconImages(std::span<const std::uint8_t> icon) {
  struct Found {
    int width;
    std::size_t index;
    std::span<const std::uint8_t> image;
  };
  std::vector<Found> found;
  // The first field must be zero and the type 1; anything else yields no images.
  if (icon.size() < 6 || le16(&icon[0]) != 0 || le16(&icon[2]) != 1) return {};
  std::size_t count = le16(&icon[4]);
  // Every directory entry must fit; count is at most 65535, so this sum cannot overflow.
  if (icon.size() < 6 + 16 * count) return {};
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* entry = &icon[6 + 16 * i];
    // A stored width of 0 stands for 256.
    int width = entry[0] == 0 ? 256 : entry[0];
    std::size_t size = le32(entry + 8), offset = le32(entry + 12);
    // Comparing size with icon.size() - offset after bounding offset never forms offset + size, so
    // it cannot wrap. Entries out of range, too short for the signature, or not PNG are skipped
    // without failing the file.
    if (offset > icon.size() || size > icon.size() - offset || size < sizeof kPNG) continue;
    auto image = icon.subspan(offset, size);
    if (std::memcmp(image.data(), kPNG, sizeof kPNG) != 0) continue;
    found.push_back({width, i, image});
  }
  // Widest first, equal widths in directory order: widths 32, 256, 32 at indices 0, 1, 2 give 1,
  // 0, 2.
  std::ranges::sort(found, [](const Found& a, const Found& b) {
    return a.width != b.width ? a.width > b.width : a.index < b.index;
  });
  std::vector<std::span<const std::uint8_t>> out;
  for (const Found& f : found) out.push_back(f.image);
  return out;
}

}  // namespace borvanek::platform
