// Fuzzes what the WebSocket and HTTP upgrade transports read from a server: the upgrade answer
// and frame headers.
#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/transport/websocket.h"

namespace ws = borvanek::engine::transport::ws;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  std::span<const std::uint8_t> in(data, size);
  (void)ws::ParseUpgradeResponse(in, "dGhlIHNhbXBsZSBub25jZQ==");
  (void)ws::ParseUpgradeResponse(in, "");
  for (auto rest = in; !rest.empty();) {
    auto h = ws::ParseFrameHeader(rest);
    if (!h || h->size == 0 || h->length > rest.size() - h->size) break;
    std::vector<std::uint8_t> payload(
        rest.begin() + h->size, rest.begin() + static_cast<std::ptrdiff_t>(h->size + h->length));
    if (h->masked) ws::Unmask(payload, h->mask, 0);
    rest = rest.subspan(h->size + h->length);
  }
  (void)ws::ParsePath(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
