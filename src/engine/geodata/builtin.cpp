#include "engine/geodata/builtin.h"

// The files are pulled in by the assembler, so the build needs no generated sources and the
// bytes are exactly those of the committed files. The paths come from the build
// (BORVANEK_GEOIP_PATH, BORVANEK_GEOSITE_PATH).
#if defined(_WIN32)
#define BORVANEK_RODATA ".section .rdata,\"dr\"\n"
#define BORVANEK_SYM(name) "_" #name
#else
#define BORVANEK_RODATA ".section .rodata\n"
#define BORVANEK_SYM(name) #name
#endif

#define BORVANEK_INCBIN(name, path) \
  __asm__(BORVANEK_RODATA ".balign 16\n"                   \
          ".globl " BORVANEK_SYM(name##_begin) "\n"        \
          BORVANEK_SYM(name##_begin) ":\n"                 \
          ".incbin \"" path "\"\n"                         \
          ".globl " BORVANEK_SYM(name##_end) "\n"          \
          BORVANEK_SYM(name##_end) ":\n"                   \
          ".byte 0\n"                                      \
          ".previous\n")

BORVANEK_INCBIN(borvanek_geoip, BORVANEK_GEOIP_PATH);
BORVANEK_INCBIN(borvanek_geosite, BORVANEK_GEOSITE_PATH);

extern "C" const std::uint8_t borvanek_geoip_begin[];
extern "C" const std::uint8_t borvanek_geoip_end[];
extern "C" const std::uint8_t borvanek_geosite_begin[];
extern "C" const std::uint8_t borvanek_geosite_end[];

namespace borvanek::engine::geodata {

std::span<const std::uint8_t> BuiltinGeoIP() {
  return {borvanek_geoip_begin,
          static_cast<std::size_t>(borvanek_geoip_end - borvanek_geoip_begin)};
}

std::span<const std::uint8_t> BuiltinGeoSite() {
  return {borvanek_geosite_begin,
          static_cast<std::size_t>(borvanek_geosite_end - borvanek_geosite_begin)};
}

}  // namespace borvanek::engine::geodata
