// Arbitrary first bytes of a connection through the sniffers.
#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/sniff/sniff.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)borvanek::engine::sniff::Sniff(std::span(data, size), true, true);
  return 0;
}
