// Feeds arbitrary bytes to the helper's request parser (what any local process may send to
// the privileged helper) and checks that an accepted request encodes back to one that parses
// the same; Confine must never fail on an accepted start's text other than by an error value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tunnel/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace borvanek::tunnel::protocol;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto r = ParseRequest(input)) {
    auto again = ParseRequest(Encode(*r));
    if (!again || again->command != r->command) std::abort();
    if (r->command == Command::kStart) (void)Confine(r->configuration, "/var/log/engine.log");
  }
  (void)ParseReply(input);
  (void)ParseFailed(input);
  (void)Confine(input, "");
  return 0;
}
