// The message a second start hands to the running instance, over arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/linux/internal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  borvanek::platform::linux_::decodeSecondStart(
      std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
