// The built-in monospace font, taken whole from the font file named at build time.
#include <cstdint>
#include <span>

#include "font_database.hpp"

#ifndef SVGLEAM_FONT_FILE
#error "SVGLEAM_FONT_FILE must name the TrueType file to build in"
#endif

// The file's content hash is part of this unit's compile flags (SVGLEAM_FONT_SHA256), so a
// compiler cache never hands back an object built from another version of the file.
asm(".section .rodata.svgleam_font,\"a\",@progbits\n"
    ".balign 16\n"
    ".globl svgleam_font_begin\n"
    "svgleam_font_begin:\n"
    ".incbin \"" SVGLEAM_FONT_FILE
    "\"\n"
    ".globl svgleam_font_end\n"
    "svgleam_font_end:\n"
    ".previous\n");

extern "C" const std::uint8_t svgleam_font_begin[];
extern "C" const std::uint8_t svgleam_font_end[];

namespace svgleam {

std::span<const std::uint8_t> embedded_font() {
  return {svgleam_font_begin, static_cast<std::size_t>(svgleam_font_end - svgleam_font_begin)};
}

}  // namespace svgleam
