// Files compiled into the program. In a source file:
//
//   BORVANEK_EMBED(borvanek_geoip, BORVANEK_GEOIP_PATH);
//   ... BORVANEK_EMBEDDED(borvanek_geoip) ...   // std::span<const std::uint8_t>
//
// The assembler pulls the file in (.incbin), so the build needs no generated source and the
// bytes are exactly those of the file. The path is a string literal, normally a definition made
// by borvanek_embed() in CMake, which also rebuilds the object when the file changes. One zero
// byte follows the bytes (not part of the span), so text files may be read as C strings.
//
// Symbols follow the target's C naming (__USER_LABEL_PREFIX__: none on x86-64 ELF and PE, "_"
// on 32-bit Windows) and the bytes go to the read-only data section of the object format. PE's
// assembler has no section stack, so there the block ends in .text, where GCC expects to be
// after a top-level asm statement.
#pragma once

#include <cstdint>
#include <span>

#define BORVANEK_EMBED_STR_(x) #x
#define BORVANEK_EMBED_STR(x) BORVANEK_EMBED_STR_(x)
#define BORVANEK_EMBED_SYM(name) BORVANEK_EMBED_STR(__USER_LABEL_PREFIX__) #name

#if defined(_WIN32)
#define BORVANEK_EMBED_OPEN ".section .rdata,\"dr\"\n"
#define BORVANEK_EMBED_CLOSE ".text\n"
#else
#define BORVANEK_EMBED_OPEN ".pushsection .rodata,\"a\"\n"
#define BORVANEK_EMBED_CLOSE ".popsection\n"
#endif

// clang-format off
#define BORVANEK_EMBED(name, path)                                 \
  __asm__(BORVANEK_EMBED_OPEN                                      \
          ".balign 16\n"                                           \
          ".globl " BORVANEK_EMBED_SYM(name##_begin) "\n"          \
          BORVANEK_EMBED_SYM(name##_begin) ":\n"                   \
          ".incbin \"" path "\"\n"                                 \
          ".globl " BORVANEK_EMBED_SYM(name##_end) "\n"            \
          BORVANEK_EMBED_SYM(name##_end) ":\n"                     \
          ".byte 0\n"                                              \
          BORVANEK_EMBED_CLOSE);                                   \
  extern "C" const std::uint8_t name##_begin[];                    \
  extern "C" const std::uint8_t name##_end[]
// clang-format on

#define BORVANEK_EMBEDDED(name) \
  (std::span<const std::uint8_t>(name##_begin, static_cast<std::size_t>(name##_end - name##_begin)))
