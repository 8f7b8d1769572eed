// Arbitrary bytes as a geodata file: every reader returns a value or an error.
#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/geodata/geodata.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> file(data, size);
  using namespace borvanek::engine::geodata;
  (void)Codes(file);
  (void)ReadGeoIP(file, "ru");
  (void)ReadGeoSite(file, "category-ru");
  (void)ReadGeoSite(file, "category-ru", "ads");
  return 0;
}
