// Feeds arbitrary text to the configuration loader: it must return a value or an error, never
// crash or hang.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto c = borvanek::engine::config::Load(text);
  (void)c;
  (void)borvanek::engine::config::ParsePrefix(text);
  (void)borvanek::engine::config::ParseDuration(text);
  return 0;
}
