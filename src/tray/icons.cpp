// The tray's two icon files, pulled in by the assembler from assets/icons (made by
// scripts/make-icons), so the program needs no file at run time.
#include <cstdint>
#include <span>

#include "tray/tray.h"

#if defined(_WIN32)
#define BORVANEK_RODATA ".section .rdata,\"dr\"\n"
#define BORVANEK_SYM(name) "_" #name
#else
#define BORVANEK_RODATA ".section .rodata\n"
#define BORVANEK_SYM(name) #name
#endif

#define BORVANEK_INCBIN(name, path) \
  __asm__(BORVANEK_RODATA ".balign 16\n"            \
          ".globl " BORVANEK_SYM(name##_begin) "\n" \
          BORVANEK_SYM(name##_begin) ":\n"          \
          ".incbin \"" path "\"\n"                  \
          ".globl " BORVANEK_SYM(name##_end) "\n"   \
          BORVANEK_SYM(name##_end) ":\n"            \
          ".byte 0\n"                               \
          ".previous\n")

BORVANEK_INCBIN(borvanek_tray_connected, BORVANEK_ICONS_DIR "/tray-connected.ico");
BORVANEK_INCBIN(borvanek_tray_idle, BORVANEK_ICONS_DIR "/tray-idle.ico");

extern "C" const std::uint8_t borvanek_tray_connected_begin[];
extern "C" const std::uint8_t borvanek_tray_connected_end[];
extern "C" const std::uint8_t borvanek_tray_idle_begin[];
extern "C" const std::uint8_t borvanek_tray_idle_end[];

namespace borvanek::tray {

std::span<const std::uint8_t> iconConnected() {
  return {borvanek_tray_connected_begin, borvanek_tray_connected_end};
}

std::span<const std::uint8_t> iconIdle() {
  return {borvanek_tray_idle_begin, borvanek_tray_idle_end};
}

}  // namespace borvanek::tray
