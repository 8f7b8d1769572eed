// The program's icon file, pulled in by the assembler from assets/icons/app.ico (made by
// scripts/make-icons).
#include <cstdint>
#include <span>

#include "program/wiring.h"

__asm__(
    ".section .rodata\n.balign 16\n"
    ".globl borvanek_app_icon_begin\nborvanek_app_icon_begin:\n"
    ".incbin \"" BORVANEK_APP_ICON
    "\"\n"
    ".globl borvanek_app_icon_end\nborvanek_app_icon_end:\n.byte 0\n.previous\n");

extern "C" const std::uint8_t borvanek_app_icon_begin[];
extern "C" const std::uint8_t borvanek_app_icon_end[];

namespace borvanek::program {

std::span<const std::uint8_t> appIcon() { return {borvanek_app_icon_begin, borvanek_app_icon_end}; }

}  // namespace borvanek::program
