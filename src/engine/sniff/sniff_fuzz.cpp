// Arbitrary first bytes of a connection through the sniffers, and arbitrary datagrams through
// the QUIC sniffer (one, then the same again as a second datagram).
#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/sniff/sniff.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace borvanek::engine::sniff;
  (void)Sniff(std::span(data, size), true, true);
  QuicSniffer quic;
  (void)quic.Add(std::span(data, size));
  (void)quic.Add(std::span(data, size / 2));
  return 0;
}
