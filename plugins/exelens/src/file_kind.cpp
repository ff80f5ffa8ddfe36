// Recognises the file kind from its first bytes and hands the input to the format's reader.

#include <cstring>

#include "exe_model.hpp"

namespace exelens {
namespace {

// The class id that marks the big-object COFF header.
constexpr std::uint8_t BIG_OBJECT_CLASS_ID[16] = {0xC7, 0xA1, 0xBA, 0xD1, 0xEE, 0xBA, 0xA9, 0x4B,
                                                  0xAF, 0x20, 0xFA, 0xF6, 0x6A, 0xA4, 0xDC, 0xB8};

bool is_coff_machine(std::uint16_t m) {
  switch (m) {
    case 0x14C:   // x86
    case 0x8664:  // x86-64
    case 0x1C0:   // ARM
    case 0x1C2:   // Thumb
    case 0x1C4:   // ARMv7 Thumb-2
    case 0xAA64:  // ARM64
    case 0xA641:  // ARM64EC
    case 0xA64E:  // ARM64X
    case 0x1F0:   // PowerPC
    case 0x1F1:   // PowerPC with floating point
    case 0x1F2:   // PowerPC big-endian
    case 0x200:   // Itanium
    case 0x5032:  // RISC-V 32
    case 0x5064:  // RISC-V 64
      return true;
    default:
      return false;
  }
}

}  // namespace

ParseResult parse_executable(ByteView in) {
  if (in.size() < 16) {
    return parse_failure("Could not read file magic");
  }
  const std::uint8_t* m = in.data();
  if (std::memcmp(m, "!<arch>\n", 8) == 0 || std::memcmp(m, "!<thin>\n", 8) == 0) {
    return parse_failure("Unsupported file format");
  }
  if (m[0] == 0x7F && m[1] == 'E' && m[2] == 'L' && m[3] == 'F') {
    return read_elf(in);
  }
  std::uint32_t be = *in.u32(0, true);
  if (be == 0xFEEDFACE || be == 0xFEEDFACF || be == 0xCEFAEDFE || be == 0xCFFAEDFE) {
    return read_macho(in);
  }
  if (be == 0xCAFEBABE || be == 0xCAFEBABF || be == 0xBEBAFECA || be == 0xBFBAFECA) {
    return parse_failure("Unsupported file format");  // multi-architecture files
  }
  std::uint16_t be16 = *in.u16(0, true);
  if (be16 == 0x01DF || be16 == 0x01F7) {
    return read_xcoff(in);
  }
  if (m[0] == 'M' && m[1] == 'Z') {
    return read_pe(in);
  }
  std::uint16_t le16 = *in.u16(0, false);
  if (le16 == 0 && *in.u16(2, false) == 0xFFFF) {
    // An anonymous object: big-object COFF, a short import member, or something else.
    std::uint16_t version = *in.u16(4, false);
    if (in.holds(12, 16) && version >= 2 && std::memcmp(m + 12, BIG_OBJECT_CLASS_ID, 16) == 0) {
      return read_coff(in, true);
    }
    if (version == 0) {
      return parse_failure("Unsupported file format");
    }
    return parse_failure("Unknown anon object file");
  }
  if (is_coff_machine(le16)) {
    return read_coff(in, false);
  }
  return parse_failure("Unknown file magic");
}

}  // namespace exelens
