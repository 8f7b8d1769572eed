// Fuzzes the mKCP packet and segment readers with datagrams as a server would send them.
#include <cstddef>
#include <cstdint>

#include "engine/transport/kcp.h"

namespace kcp = borvanek::engine::transport::kcp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  std::span<const std::uint8_t> in(data, size);
  auto fixed = [](std::span<std::uint8_t> b) {
    for (auto& x : b) x = 0;
  };
  std::vector<kcp::Segment> segments;
  (void)kcp::ParseSegments(in, segments);
  kcp::PacketCodec plain(kcp::HeaderType::kSrtp, "", fixed);
  if (auto p = plain.Open(in)) (void)kcp::ParseSegments(*p, segments);
  kcp::PacketCodec sealed(kcp::HeaderType::kNone, "seed", fixed);
  if (auto p = sealed.Open(in)) (void)kcp::ParseSegments(*p, segments);
  return 0;
}
