// Arbitrary datagrams through the DNS codec: decoding never crashes, and whatever decodes
// encodes and decodes again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "engine/dns/message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace borvanek::engine::dns;
  auto m = Decode(std::span(data, size));
  if (!m) return 0;
  (void)Addresses(*m, m->questions.empty() ? "" : m->questions[0].name, type::kA);
  (void)EmptyReply(*m, rcode::kNoError);
  auto bytes = Encode(*m);
  if (bytes) {
    auto again = Decode(*bytes);
    if (!again) std::abort();  // what we write, we must read back
  }
  return 0;
}
