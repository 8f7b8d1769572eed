// The XHTTP answer reader over HTTP/1.1 with arbitrary server bytes, fed whole and in pieces
// whose sizes the input picks: it must refuse or read, never overrun.
#include <cstddef>
#include <cstdint>

#include "engine/transport/xhttp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  using borvanek::engine::transport::xhttp::ResponseParser;
  if (size == 0) return 0;
  size_t step = data[0] % 17 + 1;
  ResponseParser p;
  borvanek::engine::transport::xhttp::Bytes body;
  for (size_t at = 1; at < size;) {
    size_t n = std::min(step, size - at);
    auto took = p.Feed({data + at, n}, body);
    if (!took) return 0;
    at += *took;
    if (p.Done()) {
      p = ResponseParser();  // a kept connection: the next answer follows
      body.clear();
    }
    if (*took == 0 && !p.Done()) break;
  }
  (void)p.Finish();
  return 0;
}
