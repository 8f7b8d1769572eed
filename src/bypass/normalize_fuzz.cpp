// Feeds arbitrary bytes to Normalize and checks what it accepts: either an address or range
// that reads back unchanged, or a name of lower-case letters, digits, "-" and ".".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "bypass/bypass.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto out = borvanek::bypass::Normalize(input);
  if (out) {
    if (auto range = borvanek::bypass::IPRange(*out)) {
      if (*range != *out) std::abort();
    } else {
      for (char c : *out) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
        if (!ok) std::abort();
      }
    }
  }
  (void)borvanek::bypass::IPRange(input);
  return 0;
}
