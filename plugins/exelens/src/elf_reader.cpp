// ELF, 32- and 64-bit, either byte order.

#include <algorithm>

#include "exe_model.hpp"

namespace exelens {
namespace {

constexpr std::uint32_t SHT_PROGBITS = 1;
constexpr std::uint32_t SHT_SYMTAB = 2;
constexpr std::uint32_t SHT_NOTE = 7;
constexpr std::uint32_t SHT_NOBITS = 8;
constexpr std::uint32_t SHT_DYNSYM = 11;
constexpr std::uint64_t SHF_WRITE = 0x1;
constexpr std::uint64_t SHF_ALLOC = 0x2;
constexpr std::uint64_t SHF_EXECINSTR = 0x4;
constexpr std::uint64_t SHF_STRINGS = 0x20;
constexpr std::uint64_t SHF_TLS = 0x400;
constexpr std::uint16_t SHN_UNDEF = 0;
// Section indexes from here up are reserved values, not positions in the header table.
constexpr std::uint16_t SHN_LORESERVE = 0xFF00;
constexpr std::uint16_t SHN_ABS = 0xFFF1;
constexpr std::uint16_t SHN_COMMON = 0xFFF2;
// Marks an index too large for its 16-bit field; the real one is stored elsewhere.
constexpr std::uint16_t SHN_XINDEX = 0xFFFF;

// One section header in a form common to both file classes: the 32-bit fields are widened to 64
// bits, so later code need not know the class. Header fields that nothing here uses are left out.
struct Shdr {
  std::uint32_t name = 0;
  std::uint32_t type = 0;
  std::uint64_t flags = 0;
  std::uint64_t addr = 0;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint32_t link = 0;
};

// Some machines are accepted in one class only: 183 is reported in a 64-bit file but is "unknown"
// in a 32-bit one. The flags matter for machine 8 alone, and only in 32-bit files.
const char* elf_arch(std::uint16_t machine, bool wide, std::uint32_t flags) {
  switch (machine) {
    case 3:
      return "x86 (32-bit)";
    case 8:
      return (!wide && (flags & 0x20) != 0) ? "unknown" : "MIPS";
    case 20:
    case 21:
      return "PowerPC";
    case 22:
      return wide ? "s390x" : "unknown";
    case 40:
      return "ARM (32-bit)";
    case 62:
      return "x86-64";
    case 183:
      return wide ? "AArch64 (ARM64)" : "unknown";
    case 243:
      return "RISC-V";
    case 258:
      return wide ? "LoongArch64" : "unknown";
    default:
      return "unknown";
  }
}

const char* elf_section_kind(const Shdr& s) {
  switch (s.type) {
    case SHT_PROGBITS:
      if (s.flags & SHF_ALLOC) {
        // The order decides when several flags are set: executable comes first, then thread-local,
        // then writable. Flags 0x403 (TLS, ALLOC and WRITE) give "tls", while 0x3 gives "data".
        if (s.flags & SHF_EXECINSTR) return "code";
        if (s.flags & SHF_TLS) return "tls";
        if (s.flags & SHF_WRITE) return "data";
        if (s.flags & SHF_STRINGS) return "strings";
        return "ro-data";
      }
      // Not loaded into memory, so only the strings flag still tells anything about the contents.
      return (s.flags & SHF_STRINGS) ? "strings" : "other";
    case SHT_NOBITS:
      return (s.flags & SHF_TLS) ? "tls" : "bss";
    case SHT_NOTE:
      return "note";
    case 0:
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
    case 9:
    case 11:
    case 17:
    case 18:
    case 19:
    case 0x40000014:
      return "metadata";
    default:
      return "other";
  }
}

// Parses one input. read() sets the class and byte order first, then fills the section headers;
// the helpers depend on both. The bytes are borrowed and must outlive the object. Headers are
// appended, so use a new object for each input.
class ElfFile {
 public:
  explicit ElfFile(ByteView in) : in_(in) {}

  ParseResult read() {
    ParseResult r;
    ExeInfo& info = r.info;
    // The input must hold at least 6 bytes: these two reads are dereferenced before the header
    // size is checked. The magic bytes are not tested here either.
    std::uint8_t cls = *in_.u8(4);
    std::uint8_t enc = *in_.u8(5);
    if (cls != 1 && cls != 2) {
      return parse_failure("Unsupported ELF class");
    }
    wide_ = cls == 2;
    // Any encoding other than 1 is read as big-endian.
    big_ = enc != 1;
    const std::uint64_t ehsize = wide_ ? 64 : 52;
    // Once this holds, the fixed header reads below can be dereferenced without a test: the last
    // one ends at byte 64 or 52, exactly the header size.
    if (!in_.holds(0, ehsize)) {
      return parse_failure("Invalid ELF header size or alignment");
    }
    std::uint16_t machine = *in_.u16(18, big_);
    info.format = "ELF";
    info.bits64 = wide_;
    info.big_endian = big_;
    info.entry = *in_.word(24, wide_, big_);
    std::uint64_t shoff = *in_.word(wide_ ? 40 : 32, wide_, big_);
    std::uint32_t flags = *in_.u32(wide_ ? 48 : 36, big_);
    std::uint16_t shentsize = *in_.u16(wide_ ? 58 : 46, big_);
    std::uint64_t shnum = *in_.u16(wide_ ? 60 : 48, big_);
    std::uint32_t shstrndx = *in_.u16(wide_ ? 62 : 50, big_);
    info.arch = elf_arch(machine, wide_, flags);

    // Without a section table the parse still succeeds, with the header facts and empty lists,
    // since all the later steps start from the section headers.
    if (shoff != 0) {
      const std::uint64_t want = wide_ ? 64 : 40;
      if (shentsize != want) {
        return parse_failure("Invalid ELF section header entry size");
      }
      // The first section header carries the real count and string-table index when they do
      // not fit in the file header.
      auto first = read_shdr(shoff);
      if (!first) {
        return parse_failure("Invalid ELF section header offset or size");
      }
      if (shnum == 0) {
        shnum = first->size;
      }
      if (shstrndx == SHN_XINDEX) {
        shstrndx = first->link;
      }
      // The count may be a full 64-bit value from the first header, so the product can overflow:
      // 2^58 entries of 64 bytes do not fit. The bounds check also limits the count to what the
      // file can hold, which keeps the reserve below in proportion and lets each read_shdr in the
      // loop be dereferenced.
      auto table = checked_mul(shnum, want);
      if (!table || !in_.holds(shoff, *table)) {
        return parse_failure("Invalid ELF section header offset or size");
      }
      shdrs_.reserve(static_cast<std::size_t>(shnum));
      for (std::uint64_t i = 0; i < shnum; ++i) {
        shdrs_.push_back(*read_shdr(shoff + i * want));
      }
    }

    std::optional<ByteView> shstr;
    // With index 0 or one outside the table there is no name table: sections are then listed
    // without names, and the dependency lookup finds nothing.
    if (shstrndx != 0 && shstrndx < shdrs_.size()) {
      shstr = section_data(shdrs_[shstrndx]);
    }
    // Entry 0 is reserved by the format and describes no section.
    for (std::size_t i = 1; i < shdrs_.size(); ++i) {
      const Shdr& s = shdrs_[i];
      Section sec;
      if (shstr) {
        sec.name = shstr->c_string(s.name);
      }
      sec.address = s.addr;
      sec.size = s.size;
      sec.kind = elf_section_kind(s);
      info.sections.push_back(sec);
    }

    read_dependencies(info, shstr);
    read_dynamic_symbols(info);
    read_symbols(info);
    return r;
  }

 private:
  std::optional<Shdr> read_shdr(std::uint64_t at) const {
    // Checks the whole record once, because the at() reads below do no bounds checks of their own.
    auto rec = in_.sub(at, wide_ ? 64 : 40);
    if (!rec) {
      return std::nullopt;
    }
    Shdr s;
    s.name = rec->at<std::uint32_t>(0, big_);
    s.type = rec->at<std::uint32_t>(4, big_);
    // Name and type are laid out alike in both classes; from flags on, the fields are 8 or 4 bytes
    // wide, so the offsets part.
    if (wide_) {
      s.flags = rec->at<std::uint64_t>(8, big_);
      s.addr = rec->at<std::uint64_t>(16, big_);
      s.offset = rec->at<std::uint64_t>(24, big_);
      s.size = rec->at<std::uint64_t>(32, big_);
      s.link = rec->at<std::uint32_t>(40, big_);
    } else {
      s.flags = rec->at<std::uint32_t>(8, big_);
      s.addr = rec->at<std::uint32_t>(12, big_);
      s.offset = rec->at<std::uint32_t>(16, big_);
      s.size = rec->at<std::uint32_t>(20, big_);
      s.link = rec->at<std::uint32_t>(24, big_);
    }
    return s;
  }

  // The section's bytes, clipped to the file; NOBITS sections have none.
  ByteView section_data(const Shdr& s) const {
    if (s.type == SHT_NOBITS) {
      return {};
    }
    // Clipping keeps a truncated file readable: a section of 100 bytes with 40 present gives those
    // 40.
    return in_.clipped(s.offset, s.size);
  }

  // Returns the first match in header order, or null. The pointer goes into shdrs_, so it is valid
  // only while that vector is left unchanged.
  const Shdr* find_by_name(const std::optional<ByteView>& shstr, std::string_view name) const {
    if (!shstr) {
      return nullptr;
    }
    for (std::size_t i = 1; i < shdrs_.size(); ++i) {
      auto n = shstr->c_string(shdrs_[i].name);
      if (n && *n == name) {
        return &shdrs_[i];
      }
    }
    return nullptr;
  }

  // Only the first section of a type is found; a second symbol table in the same file is not read.
  const Shdr* find_by_type(std::uint32_t type) const {
    for (const Shdr& s : shdrs_) {
      if (s.type == type) {
        return &s;
      }
    }
    return nullptr;
  }

  void read_dependencies(ExeInfo& info, const std::optional<ByteView>& shstr) const {
    // Both sections are looked up by name, so a file whose section names are missing reports no
    // dependencies, even if it has a dynamic table.
    const Shdr* dyn = find_by_name(shstr, ".dynamic");
    const Shdr* dynstr = find_by_name(shstr, ".dynstr");
    if (!dyn || !dynstr) {
      return;
    }
    ByteView entries = section_data(*dyn);
    ByteView strings = section_data(*dynstr);
    // An entry is a tag and a value, each one word of the file's class.
    const std::size_t entsize = wide_ ? 16 : 8;
    // The walk ends at DT_NULL or at the end of the bytes present, whichever comes first.
    for (std::size_t at = 0; at + entsize <= entries.size(); at += entsize) {
      std::uint64_t tag =
          wide_ ? entries.at<std::uint64_t>(at, big_) : entries.at<std::uint32_t>(at, big_);
      std::uint64_t val =
          wide_ ? entries.at<std::uint64_t>(at + 8, big_) : entries.at<std::uint32_t>(at + 4, big_);
      if (tag == 0) {
        break;
      }
      // Tag 1 is DT_NEEDED, whose value is an offset into the string section. A bad offset or an
      // empty name skips just this entry, and the walk goes on.
      if (tag == 1) {
        auto name = strings.c_string(val);
        if (name && !name->empty()) {
          info.dependencies.push_back(*name);  // the report skips names that are not UTF-8
        }
      }
    }
  }

  struct SymTable {
    ByteView entries;
    ByteView strings;
  };

  std::optional<SymTable> table_of_type(std::uint32_t type) const {
    const Shdr* s = find_by_type(type);
    if (!s) {
      return std::nullopt;
    }
    SymTable t;
    t.entries = section_data(*s);
    // The link field names the string table that belongs to the symbols. If it is out of range the
    // strings stay empty, every name lookup fails and the table yields no symbols.
    if (s->link < shdrs_.size()) {
      t.strings = section_data(shdrs_[s->link]);
    }
    return t;
  }

  struct Sym {
    std::uint32_t name;
    std::uint8_t info;
    std::uint16_t shndx;
    std::uint64_t value;
  };

  // The caller must make sure that a whole entry lies at this offset, as nothing is checked here.
  // The two classes order the fields differently: the value comes last in 64-bit entries but right
  // after the name in 32-bit ones.
  Sym sym_at(ByteView entries, std::size_t at) const {
    Sym s;
    s.name = entries.at<std::uint32_t>(at, big_);
    if (wide_) {
      s.info = entries.data()[at + 4];
      s.shndx = entries.at<std::uint16_t>(at + 6, big_);
      s.value = entries.at<std::uint64_t>(at + 8, big_);
    } else {
      s.value = entries.at<std::uint32_t>(at + 4, big_);
      s.info = entries.data()[at + 12];
      s.shndx = entries.at<std::uint16_t>(at + 14, big_);
    }
    return s;
  }

  void read_dynamic_symbols(ExeInfo& info) const {
    auto t = table_of_type(SHT_DYNSYM);
    if (!t) {
      return;
    }
    const std::size_t entsize = wide_ ? 24 : 16;
    // Starts at the second entry, as the first is reserved, and ignores a partial one at the end:
    // 50 bytes of 24-byte entries give one symbol, at offset 24.
    for (std::size_t at = entsize; at + entsize <= t->entries.size(); at += entsize) {
      Sym s = sym_at(t->entries, at);
      auto name = t->strings.c_string(s.name);
      if (!name) {
        break;  // an entry that cannot be read ends the list
      }
      // The binding is in the high four bits and the type in the low four: 0x12 is binding 1, type
      // 2.
      std::uint8_t bind = s.info >> 4;
      std::uint8_t type = s.info & 0xF;
      // Tested before the binding, so an undefined symbol becomes an import whatever its binding
      // is.
      if (s.shndx == SHN_UNDEF) {
        Import imp;
        imp.name = *name;
        info.imports.push_back(imp);
        continue;
      }
      // Binding 0 is local, not visible to other modules, so it is no export.
      if (bind == 0) {
        continue;
      }
      // SHN_XINDEX lies in the reserved range but stands for a real section, so it is let through.
      // Of the other reserved indexes only SHN_ABS passes; a SHN_COMMON symbol is dropped.
      bool in_section = s.shndx < SHN_LORESERVE || s.shndx == SHN_XINDEX;
      if (!in_section && s.shndx != SHN_ABS) {
        continue;
      }
      Export e;
      e.name = *name;
      e.value = s.value;
      switch (type) {
        case 0:
        case 1:
        case 2:
          e.kind = s.shndx == SHN_ABS ? TargetKind::Absolute : TargetKind::Address;
          break;
        case 6:
          e.kind = TargetKind::ThreadLocal;
          break;
        case 10:
          e.kind = TargetKind::Resolver;
          break;
        default:
          // This continues the enclosing loop, not the switch, so a symbol of another type is
          // never added.
          continue;
      }
      info.exports.push_back(std::move(e));
    }
  }

  void read_symbols(ExeInfo& info) const {
    auto t = table_of_type(SHT_SYMTAB);
    if (!t) {
      return;
    }
    const std::size_t entsize = wide_ ? 24 : 16;
    for (std::size_t at = entsize; at + entsize <= t->entries.size(); at += entsize) {
      Sym s = sym_at(t->entries, at);
      std::uint8_t type = s.info & 0xF;
      // Skipped before the name is looked up, so an unreadable name on one of these does not end
      // the list.
      if (type == 3 || type == 4) {
        continue;  // section and file symbols
      }
      auto name = t->strings.c_string(s.name);
      if (!name) {
        break;
      }
      Symbol sym;
      sym.name = *name;
      // A common symbol has no address yet; its value field holds an alignment.
      sym.address = s.shndx == SHN_COMMON ? 0 : s.value;
      bool text = type == 2 || type == 10 || type == 6;
      bool data = type == 1 || type == 5;
      // The first match wins. An undefined function is 'U', not 'T', and the type goes before the
      // section: a common symbol of type 1 is 'D', and only one whose type is neither text nor
      // data gets 'C'. An untyped symbol in an ordinary section ends as '?'.
      if (s.shndx == SHN_UNDEF) {
        sym.letter = 'U';
      } else if (text) {
        sym.letter = 'T';
      } else if (data) {
        sym.letter = 'D';
      } else if (s.shndx == SHN_ABS) {
        sym.letter = 'A';
      } else if (s.shndx == SHN_COMMON) {
        sym.letter = 'C';
      } else {
        sym.letter = '?';
      }
      info.symbols.push_back(sym);
    }
  }

  ByteView in_;
  bool wide_ = false;
  bool big_ = false;
  std::vector<Shdr> shdrs_;
};

}  // namespace

// Each call parses with its own ElfFile, so nothing carries over between inputs.
ParseResult read_elf(ByteView input) {
  return ElfFile(input).read();
}

}  // namespace exelens
