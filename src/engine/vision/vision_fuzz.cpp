// Fuzzes the Vision block reader (as fed by the server, in pieces of any size), the traffic
// filter that reads the inner TLS handshake, and the record check.
#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/vision/vision.h"

namespace vision = borvanek::engine::vision;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  std::span<const std::uint8_t> in(data, size);
  vision::Uuid uuid{};
  if (size >= 16) std::copy(data, data + 16, uuid.begin());
  vision::Unpadder u(uuid);
  vision::Bytes out;
  size_t step = size > 0 ? (data[size - 1] % 64) + 1 : 1;
  for (size_t at = 0; at < size; at += step) u.Feed(in.subspan(at, std::min(step, size - at)), out);
  if (out.size() > size) __builtin_trap();  // content never exceeds what came in
  vision::Traffic t;
  for (size_t at = 0; at < size; at += 97)
    t.Observe(in.subspan(at, std::min<size_t>(97, size - at)));
  (void)vision::IsCompleteRecords(in);
  return 0;
}
