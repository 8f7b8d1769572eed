// Fuzzes the gRPC message decoder with bytes as a server's response body would bring them.
#include <cstddef>
#include <cstdint>

#include "engine/transport/grpc.h"

namespace grpc = borvanek::engine::transport::grpc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  grpc::Decoder d;
  grpc::Bytes out;
  for (size_t at = 0; at < size; at += 5)
    if (!d.Feed({data + at, std::min<size_t>(5, size - at)}, out)) break;
  return 0;
}
