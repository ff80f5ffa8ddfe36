// XCOFF, 32- and 64-bit (always big-endian).

#include <algorithm>

#include "exe_model.hpp"

namespace exelens {
namespace {

// The first match wins, so the order of the tests matters when several bits are set: 0x480 gives
// "tls", as 0x400 is tested before 0x80.
const char* xcoff_section_kind(std::uint32_t flags) {
  if (flags & 0x20) return "code";
  if (flags & 0x40) return "data";
  if (flags & 0x400) return "tls";
  if (flags & 0x80) return "bss";
  if (flags & 0x800) return "tls";
  if (flags & (0x2000 | 0x10)) return "debug";
  if (flags & (0x1000 | 0x8000)) return "metadata";
  return "other";
}

}  // namespace

// The input must hold at least the two magic bytes, which are read here unchecked; any magic but
// 0x01F7 is taken as the 32-bit form.
ParseResult read_xcoff(ByteView in) {
  constexpr bool BE = true;
  bool wide = *in.u16(0, BE) == 0x01F7;
  const std::uint64_t header = wide ? 24 : 20;
  // Once this passes, the fixed header offsets below, up to byte 23 in the 64-bit form, are inside
  // the file and can be dereferenced without a test.
  if (!in.holds(0, header)) {
    return parse_failure("Invalid XCOFF header size");
  }
  std::uint16_t nsections = *in.u16(2, BE);
  std::uint64_t symptr = wide ? *in.u64(8, BE) : *in.u32(8, BE);
  std::uint16_t opthdr = *in.u16(16, BE);
  std::uint32_t nsyms = *in.u32(wide ? 20 : 12, BE);
  ParseResult r;
  ExeInfo& info = r.info;
  info.format = "XCOFF";
  info.bits64 = wide;
  info.big_endian = true;
  info.arch = "PowerPC";
  if (!in.holds(header, opthdr)) {
    return parse_failure("Invalid XCOFF auxiliary header size");
  }
  ByteView aux = *in.sub(header, opthdr);
  // An auxiliary header too short for the entry field is no error; the entry then keeps its
  // default.
  if (wide ? aux.holds(80, 8) : aux.holds(16, 4)) {
    info.entry = *aux.word(wide ? 80 : 16, wide, BE);
  }

  const std::uint64_t sect_size = wide ? 72 : 40;
  std::uint64_t sections_at = header + opthdr;
  if (!in.holds(sections_at, std::uint64_t{nsections} * sect_size)) {
    return parse_failure("Invalid XCOFF section headers");
  }
  for (std::uint16_t i = 0; i < nsections; ++i) {
    ByteView rec = *in.sub(sections_at + i * sect_size, sect_size);
    Section s;
    s.name = rec.fixed_name(0, 8);
    s.address = *rec.word(8, wide, BE);
    s.size = *rec.word(wide ? 24 : 16, wide, BE);
    std::uint32_t flags = *rec.u32(wide ? 64 : 36, BE);
    s.kind = xcoff_section_kind(flags & 0xFFFF);
    info.sections.push_back(s);
  }

  if (symptr == 0 || nsyms == 0) {
    return r;
  }
  const std::uint64_t entry_size = 18;
  // The header's symbol count is only a claim, so the loop is held to the records present in the
  // file.
  std::uint64_t count = std::min<std::uint64_t>(nsyms, records_that_fit(in, symptr, entry_size));
  ByteView strings;
  // The string table follows the whole declared symbol table, hence nsyms and not the capped
  // count. Its length field counts its own four bytes, so a value below 4 leaves strings empty.
  if (auto strings_at = checked_add(symptr, std::uint64_t{nsyms} * entry_size)) {
    auto len = in.u32(*strings_at, BE);
    if (len && *len >= 4) {
      strings = in.clipped(*strings_at, *len);
    }
  }
  for (std::uint64_t i = 0; i < count; ++i) {
    ByteView rec = *in.sub(symptr + i * entry_size, entry_size);
    std::uint64_t value;
    std::optional<std::string_view> name;
    std::int16_t scnum;
    std::uint8_t sclass;
    std::uint8_t naux;
    if (wide) {
      value = rec.at<std::uint64_t>(0, BE);
      std::uint32_t off = rec.at<std::uint32_t>(8, BE);
      // Offsets count from the length field, so one below 4 would point into that field and gives
      // no name.
      name = off >= 4 ? strings.c_string(off) : std::nullopt;
    } else {
      value = rec.at<std::uint32_t>(8, BE);
      // Four zero bytes mean the next four are a string table offset; otherwise the eight bytes
      // are the name itself.
      if (rec.at<std::uint32_t>(0, BE) == 0) {
        std::uint32_t off = rec.at<std::uint32_t>(4, BE);
        name = off >= 4 ? strings.c_string(off) : std::nullopt;
      } else {
        name = rec.fixed_name(0, 8);
      }
    }
    scnum = static_cast<std::int16_t>(rec.at<std::uint16_t>(12, BE));
    sclass = rec.data()[16];
    naux = rec.data()[17];
    // The csect auxiliary entry, the last of the symbol's auxiliary entries, gives the kind.
    std::optional<std::uint8_t> smtyp;
    std::optional<std::uint8_t> smclas;
    bool csect_class = sclass == 2 || sclass == 111 || sclass == 107;  // C_EXT, C_WEAKEXT, C_HIDEXT
    if (csect_class && naux > 0 && i + naux < count) {
      ByteView a = *in.sub(symptr + (i + naux) * entry_size, entry_size);
      smtyp = a.data()[10];
      smclas = a.data()[11];
    }
    // Done before any continue, so that auxiliary entries are not read as symbols: with i = 5 and
    // naux = 2, i becomes 7 and the loop goes on at 8.
    i += naux;
    if (sclass == 103) {
      continue;  // C_FILE
    }
    // A name that cannot be read ends the walk, and the symbols gathered so far are still returned
    // as a success.
    if (!name) {
      break;
    }
    enum { None, Text, Data, Tls } kind = None;
    if (smtyp) {
      // The low three bits are the type and the rest the alignment, so 0x11 is type 1.
      std::uint8_t t = *smtyp & 0x07;
      if (t == 1 || t == 3) {  // XTY_SD, XTY_CM
        switch (*smclas) {
          case 0:  // XMC_PR
          case 6:  // XMC_GL
            kind = Text;
            break;
          case 20:  // XMC_TL
          case 21:  // XMC_UL
            kind = Tls;
            break;
          case 1:   // XMC_RO
          case 3:   // XMC_TC
          case 5:   // XMC_RW
          case 9:   // XMC_BS
          case 10:  // XMC_DS
          case 15:  // XMC_TC0
          case 16:  // XMC_TD
          case 22:  // XMC_TE
            kind = Data;
            break;
          default:
            break;
        }
      } else if (t == 2) {  // XTY_LD: a function entry point
        kind = Text;
      }
    }
    Symbol sym;
    sym.name = *name;
    sym.address = scnum == 0 ? 0 : value;
    // Section number 0 marks an undefined symbol; it is listed as a symbol and as an import,
    // whatever kind was found above.
    if (scnum == 0) {
      sym.letter = 'U';
      Import imp;
      imp.name = *name;
      info.imports.push_back(imp);
    } else if (kind == Text || kind == Tls) {
      sym.letter = 'T';
    } else if (kind == Data) {
      sym.letter = 'D';
    } else if (scnum == -1) {
      sym.letter = 'A';
    } else {
      sym.letter = '?';
    }
    info.symbols.push_back(sym);
  }
  return r;
}

}  // namespace exelens
