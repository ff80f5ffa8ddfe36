// Mach-O, 32- and 64-bit, either byte order, with the dyld export trie.

#include <algorithm>
#include <unordered_set>

#include "exe_model.hpp"

namespace exelens {
namespace {

constexpr std::uint32_t LC_SEGMENT = 0x1;
constexpr std::uint32_t LC_SYMTAB = 0x2;
constexpr std::uint32_t LC_UNIXTHREAD = 0x5;
constexpr std::uint32_t LC_LOAD_DYLIB = 0xC;
constexpr std::uint32_t LC_SEGMENT_64 = 0x19;
constexpr std::uint32_t LC_LAZY_LOAD_DYLIB = 0x20;
constexpr std::uint32_t LC_DYLD_INFO = 0x22;
constexpr std::uint32_t LC_LOAD_WEAK_DYLIB = 0x80000018;
constexpr std::uint32_t LC_REEXPORT_DYLIB = 0x8000001F;
constexpr std::uint32_t LC_DYLD_INFO_ONLY = 0x80000022;
constexpr std::uint32_t LC_LOAD_UPWARD_DYLIB = 0x80000023;
constexpr std::uint32_t LC_MAIN = 0x80000028;
constexpr std::uint32_t LC_DYLD_EXPORTS_TRIE = 0x80000033;

// Deepest trie path followed; real names stay far below it.
constexpr std::size_t TRIE_MAX_DEPTH = 4096;

const char* macho_arch(std::uint32_t cpu) {
  switch (cpu) {
    case 7:
      return "x86 (32-bit)";
    case 8:
      return "MIPS";
    case 12:
      return "ARM (32-bit)";
    case 18:
    case 0x01000012:
      return "PowerPC";
    case 0x01000007:
      return "x86-64";
    case 0x0100000C:
      return "AArch64 (ARM64)";
    default:
      return "unknown";
  }
}

// Section kinds from the section type, its attributes and its segment.
const char* macho_section_kind(std::string_view segment, std::string_view name,
                               std::uint32_t flags) {
  // The type byte decides first, then the attributes, then the names, and the first match wins.
  // Regular sections have type 0 and fall through the switch. read_symbols compares the returned
  // words to choose its letters, so a renamed kind has to be changed there too.
  std::uint32_t type = flags & 0xFF;
  switch (type) {
    case 0x1:  // S_ZEROFILL
    case 0xC:  // S_GB_ZEROFILL
      return "bss";
    case 0x2:  // S_CSTRING_LITERALS
      return "strings";
    case 0x3:  // S_4BYTE_LITERALS
    case 0x4:  // S_8BYTE_LITERALS
    case 0xE:  // S_16BYTE_LITERALS
    case 0x5:  // S_LITERAL_POINTERS
      return "ro-data";
    case 0x11:  // S_THREAD_LOCAL_REGULAR
    case 0x12:  // S_THREAD_LOCAL_ZEROFILL
    case 0x13:  // S_THREAD_LOCAL_VARIABLES
      return "tls";
    case 0x8:  // S_SYMBOL_STUBS
      return "code";
    case 0x6:   // S_NON_LAZY_SYMBOL_POINTERS
    case 0x7:   // S_LAZY_SYMBOL_POINTERS
    case 0x9:   // S_MOD_INIT_FUNC_POINTERS
    case 0xA:   // S_MOD_TERM_FUNC_POINTERS
    case 0xD:   // S_INTERPOSING
    case 0x10:  // S_LAZY_DYLIB_SYMBOL_POINTERS
    case 0x14:  // S_THREAD_LOCAL_VARIABLE_POINTERS
    case 0x15:  // S_THREAD_LOCAL_INIT_FUNCTION_POINTERS
    case 0x16:  // S_INIT_FUNC_OFFSETS
      return "data";
    case 0xF:  // S_DTRACE_DOF
      return "metadata";
    default:
      break;
  }
  if (flags & 0x02000000) {  // S_ATTR_DEBUG
    return name.find("_str") != std::string_view::npos ? "debug-str" : "debug";
  }
  if (flags & (0x80000000u | 0x400)) {  // pure or some instructions
    return "code";
  }
  if (segment == "__DWARF") {
    return name.find("_str") != std::string_view::npos ? "debug-str" : "debug";
  }
  if (segment == "__TEXT" || segment == "__DATA_CONST") {
    return "ro-data";
  }
  if (segment == "__DATA" || segment == "__DATA_DIRTY") {
    return name == "__const" ? "ro-data" : "data";
  }
  if (segment == "__LINKEDIT" || segment == "__LD") {
    return "linker";
  }
  if (segment == "__LLVM") {
    return "metadata";
  }
  return "other";
}

// Reads one file in a single call of read, which settles byte order and word size before anything
// else because all later reads use them. Two tolerant passes fetch the entry point and the
// dependencies, then a strict pass gathers sections, library ordinals and the places of the symbol
// and export tables. Those tables are decoded last, since they refer back to sections and
// ordinals. The names handed out are views into the input, apart from the assembled export names.
class MachOFile {
 public:
  explicit MachOFile(ByteView in) : in_(in) {}

  ParseResult read() {
    std::uint32_t magic_le = *in_.u32(0, false);
    // parse_executable passes on just the four Mach-O magics, so a value that is not one of these
    // two when read as little-endian means a big-endian file.
    big_ = !(magic_le == 0xFEEDFACE || magic_le == 0xFEEDFACF);
    std::uint32_t magic = *in_.u32(0, big_);
    wide_ = magic == 0xFEEDFACF;
    const std::uint64_t header = wide_ ? 32 : 28;
    if (!in_.holds(0, header)) {
      return parse_failure("Invalid Mach-O header size or alignment");
    }
    ParseResult r;
    ExeInfo& info = r.info;
    cpu_ = *in_.u32(4, big_);
    info.format = "Mach-O";
    info.bits64 = wide_;
    info.big_endian = big_;
    info.arch = macho_arch(cpu_);
    ncmds_ = *in_.u32(16, big_);
    std::uint32_t sizeofcmds = *in_.u32(20, big_);
    if (!in_.holds(header, sizeofcmds)) {
      return parse_failure("Invalid Mach-O load command table size");
    }
    commands_ = *in_.sub(header, sizeofcmds);
    // The entry point needs cpu_, ncmds_ and commands_ to be set by now. What the two lenient
    // passes find is thrown away if the strict walk below fails, as a failure returns a fresh
    // result.
    info.entry = entry_point();
    dependencies(info);

    // The strict walk: every command must lie inside the command table.
    std::uint64_t at = 0;
    std::optional<std::uint64_t> export_off;
    std::optional<std::uint64_t> export_size;
    bool export_short = false;
    bool have_linkedit = false;
    std::uint64_t image_base = 0;
    bool have_text = false;
    std::optional<ByteView> symtab;
    for (std::uint32_t i = 0; i < ncmds_; ++i) {
      auto cmd = commands_.u32(at, big_);
      auto size = commands_.u32(at + 4, big_);
      // A command is at least as long as its own two 4-byte fields. The minimum of 8 also makes
      // each step move forward, so a zero size cannot repeat the same command.
      if (!cmd || !size || *size < 8 || !commands_.holds(at, *size)) {
        return parse_failure("Invalid Mach-O load command size");
      }
      ByteView c = *commands_.sub(at, *size);
      at += *size;
      switch (*cmd) {
        case LC_SEGMENT:
        case LC_SEGMENT_64: {
          bool seg64 = *cmd == LC_SEGMENT_64;
          const std::uint64_t seg_size = seg64 ? 72 : 56;
          const std::uint64_t sect_size = seg64 ? 80 : 68;
          if (c.size() < seg_size) {
            return parse_failure("Invalid Mach-O segment command size");
          }
          std::string_view segname = *c.fixed_name(8, 16);
          std::uint64_t vmaddr = *c.word(24, seg64, big_);
          // The first __TEXT segment sets the base to which export offsets are added; later ones
          // do not change it.
          if (segname == "__TEXT" && !have_text) {
            have_text = true;
            image_base = vmaddr;
          }
          if (segname == "__LINKEDIT") {
            have_linkedit = true;
          }
          std::uint32_t nsects = *c.u32(seg64 ? 64 : 48, big_);
          // The section records must fit in this command, which also limits the loop: a 64-bit
          // command of 232 bytes leaves 160 after the 72-byte header, enough for two records of
          // 80.
          auto bytes = checked_mul(nsects, sect_size);
          if (!bytes || !c.holds(seg_size, *bytes)) {
            return parse_failure("Invalid Mach-O number of sections");
          }
          for (std::uint32_t s = 0; s < nsects; ++s) {
            ByteView rec = *c.sub(seg_size + s * sect_size, sect_size);
            Section sec;
            sec.name = rec.fixed_name(0, 16);
            // The section's own segment name is used, not the enclosing command's: object files
            // put their sections in one unnamed segment.
            std::string_view seg_of_section = *rec.fixed_name(16, 16);
            sec.address = *rec.word(32, seg64, big_);
            sec.size = *rec.word(seg64 ? 40 : 36, seg64, big_);
            std::uint32_t flags = *rec.u32(seg64 ? 64 : 56, big_);
            sec.kind = macho_section_kind(seg_of_section, *sec.name, flags);
            // The order across all segments matters, as symbols name their section by its position
            // in this list, counted from 1.
            info.sections.push_back(sec);
          }
          break;
        }
        case LC_SYMTAB:
          // This length check is what lets read_symbols read its four fields, the last at offset
          // 20, without testing each one.
          if (c.size() < 24) {
            return parse_failure("Invalid Mach-O command size");
          }
          symtab = c;
          break;
        case LC_DYLD_INFO:
        case LC_DYLD_INFO_ONLY:
          if (c.size() < 48) {
            export_short = true;
          } else {
            export_off = *c.u32(40, big_);
            export_size = *c.u32(44, big_);
          }
          break;
        case LC_DYLD_EXPORTS_TRIE:
          if (c.size() < 16) {
            export_short = true;
          } else {
            export_off = *c.u32(8, big_);
            export_size = *c.u32(12, big_);
          }
          break;
        case LC_LOAD_DYLIB:
        case LC_LOAD_WEAK_DYLIB:
        case LC_REEXPORT_DYLIB:
        case LC_LAZY_LOAD_DYLIB:
        case LC_LOAD_UPWARD_DYLIB: {
          // Library ordinals count every library-loading command, readable name or not.
          std::string_view name;
          if (auto off = c.u32(8, big_)) {
            name = c.c_string(*off).value_or(std::string_view());
          }
          ordinals_.push_back(name);
          break;
        }
        default:
          break;
      }
    }
    if (symtab) {
      read_symbols(info, *symtab);
    }
    // Export trouble is recorded in the result and not returned as a failure, so the rest of the
    // file is still reported.
    if (export_short) {
      info.exports_error = "Invalid Mach-O command size";
    } else if (export_off) {
      if (!have_linkedit) {
        info.exports_error = "Missing Mach-O linkedit segment";
      } else if (*export_size != 0) {
        auto trie = in_.sub(*export_off, *export_size);
        if (!trie) {
          info.exports_error = "Invalid Mach-O export trie offset or size";
        } else {
          read_trie(info, *trie, image_base);
        }
      }
    }
    return r;
  }

 private:
  // The first command that gives an entry point: LC_MAIN or a thread state's program counter.
  std::uint64_t entry_point() const {
    std::uint64_t at = 0;
    for (std::uint32_t i = 0; i < ncmds_; ++i) {
      auto cmd = commands_.u32(at, big_);
      auto size = commands_.u32(at + 4, big_);
      if (!cmd || !size || *size == 0) {
        break;
      }
      ByteView c = commands_.clipped(at, *size);
      if (*cmd == LC_MAIN && *size >= 24) {
        if (auto v = c.u64(8, big_)) {
          // The value is the entry's offset as the command stores it; the image base is not added,
          // while the thread states below hold a full address.
          return *v;
        }
      } else if (*cmd == LC_UNIXTHREAD) {
        // The program counter's place in each thread state, and its width.
        std::uint64_t offset = 0;
        std::uint64_t width = 0;
        // The registers begin after 16 bytes: command, size, flavor and count. On x86 the program
        // counter is the eleventh 4-byte register, 16 + 10 * 4 = 56; on ARM64 it follows 32
        // registers of 8 bytes, 16 + 32 * 8 = 272.
        switch (cpu_) {
          case 7:
            offset = 56, width = 4;
            break;
          case 12:
            offset = 76, width = 4;
            break;
          case 0x01000007:
            offset = 144, width = 8;
            break;
          case 0x0100000C:
            offset = 272, width = 8;
            break;
          default:
            break;
        }
        if (width != 0 && offset + width <= *size) {
          auto pc = c.word(offset, width == 8, big_);
          if (pc) {
            return *pc;
          }
        }
      }
      at += *size;
    }
    return 0;
  }

  // The libraries the file loads, read leniently: a damaged command ends the walk.
  void dependencies(ExeInfo& info) const {
    std::uint64_t at = wide_ ? 32 : 28;
    for (std::uint32_t i = 0; i < ncmds_; ++i) {
      auto cmd = in_.u32(at, big_);
      auto size = in_.u32(at + 4, big_);
      if (!cmd || !size || *size == 0) {
        break;
      }
      if (*cmd == LC_LOAD_DYLIB || *cmd == LC_LOAD_WEAK_DYLIB || *cmd == LC_REEXPORT_DYLIB) {
        auto off = in_.u32(at + 8, big_);
        if (!off) {
          break;
        }
        auto name = in_.c_string(at + *off);
        if (name && !name->empty()) {
          info.dependencies.push_back(*name);
        }
      }
      at += *size;
    }
  }

  void read_symbols(ExeInfo& info, ByteView cmd) {
    std::uint32_t symoff = *cmd.u32(8, big_);
    std::uint32_t nsyms = *cmd.u32(12, big_);
    std::uint32_t stroff = *cmd.u32(16, big_);
    std::uint32_t strsize = *cmd.u32(20, big_);
    ByteView strings = in_.clipped(stroff, strsize);
    const std::uint64_t size = wide_ ? 16 : 12;
    // The declared count is cut to what the file can hold: 40 bytes after symoff are room for 2
    // records of 16, even if nsyms says 1000. An offset past the end gives 0.
    std::uint64_t count = std::min<std::uint64_t>(nsyms, records_that_fit(in_, symoff, size));
    for (std::uint64_t i = 0; i < count; ++i) {
      ByteView rec = *in_.sub(symoff + i * size, size);
      std::uint32_t strx = rec.at<std::uint32_t>(0, big_);
      std::uint8_t type = rec.data()[4];
      std::uint8_t sect = rec.data()[5];
      std::uint64_t value = wide_ ? rec.at<std::uint64_t>(8, big_) : rec.at<std::uint32_t>(8, big_);
      if (type & 0xE0) {
        continue;  // debugging (stab) entries
      }
      auto name = strings.c_string(strx);
      if (!name) {
        // One unreadable name ends the table; the symbols read before it stay.
        break;
      }
      Symbol sym;
      sym.name = *name;
      // Bit 0 is the external flag and the next three bits are the kind, so 0x0F is an external
      // symbol defined in a section.
      std::uint8_t kind = type & 0x0E;
      bool external = (type & 0x01) != 0;
      if (kind == 0x0) {  // N_UNDF
        // An undefined external symbol with a value is a common symbol and the value is its size,
        // so it is not stored as an address.
        if (external && value != 0) {
          sym.letter = 'C';
        } else {
          sym.letter = 'U';
          Import imp;
          imp.name = *name;
          info.imports.push_back(imp);
        }
      } else if (kind == 0x2) {  // N_ABS
        sym.letter = 'A';
        sym.address = value;
      } else if (kind == 0xE) {  // N_SECT
        sym.address = value;
        // Section numbers start at 1 and 0 means none; numbers beyond the list are treated as an
        // unknown kind.
        const char* k =
            (sect >= 1 && sect <= info.sections.size()) ? info.sections[sect - 1].kind : "other";
        std::string_view ks(k);
        if (ks == "code" || ks == "tls") {
          sym.letter = 'T';
        } else if (ks == "data" || ks == "ro-data" || ks == "strings" || ks == "bss") {
          sym.letter = 'D';
        } else {
          sym.letter = '?';
        }
      } else {
        sym.letter = '?';
        sym.address = value;
      }
      info.symbols.push_back(sym);
    }
  }

  // Seven bits per byte, lowest first, with the top bit set on every byte but the last: 0x90 0x02
  // is 16 + (2 << 7) = 272. On success the position ends just past the number; nothing is returned
  // when the input ends early.
  static std::optional<std::uint64_t> uleb(ByteView v, std::uint64_t& at) {
    std::uint64_t result = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      auto b = v.u8(at);
      if (!b) {
        return std::nullopt;
      }
      ++at;
      std::uint64_t bits = *b & 0x7F;
      // The tenth byte lands at bit 63, where one bit is left, so a larger value would overflow.
      if (shift == 63 && bits > 1) {
        return std::nullopt;
      }
      result |= bits << shift;
      if ((*b & 0x80) == 0) {
        return result;
      }
    }
    return std::nullopt;
  }

  // Walks the export trie depth first with an explicit stack: each node at most once, no deeper
  // than TRIE_MAX_DEPTH, and the total of all assembled names bounded by the trie's size.
  void read_trie(ExeInfo& info, ByteView trie, std::uint64_t image_base) {
    struct Frame {
      std::uint64_t cursor;     // next child edge to read
      std::uint32_t remaining;  // child edges left
      std::size_t prefix_len;   // name length at this node
    };
    std::string prefix;
    std::vector<Frame> stack;
    std::unordered_set<std::uint64_t> visited;
    // Names share prefixes in the trie, so a small trie can spell out far more text than its size.
    // A trie of 1,000 bytes allows 64,000 + 16,777,216 bytes of names.
    const std::uint64_t name_budget = std::uint64_t{trie.size()} * 64 + (16u << 20);
    std::uint64_t name_bytes = 0;
    auto fail = [&](const char* message) {
      // Exports found before the fault are dropped, so the result has a list or an error, not a
      // partial list.
      info.exports.clear();
      info.exports_error = message;
    };
    // Reads one node: its export (if terminal) and a frame for its children.
    auto enter = [&](std::uint64_t node) -> bool {
      // Two edges leading to one node are refused here as well as true cycles. Since an offset can
      // be entered just once, the walk ends.
      if (!visited.insert(node).second) {
        fail("Mach-O export trie has a cycle");
        return false;
      }
      std::uint64_t at = node;
      auto terminal = uleb(trie, at);
      if (!terminal) {
        fail("Invalid Mach-O export trie node");
        return false;
      }
      // The children start right after the export data, whose length is known already. Taking the
      // position now means unread bytes in that data do not matter: with a length of 3 in byte 0,
      // at is 1 and the child count is in byte 4.
      auto children_at = checked_add(at, *terminal);
      if (*terminal != 0) {
        auto flags = uleb(trie, at);
        if (!flags) {
          fail("Invalid Mach-O export trie node");
          return false;
        }
        Export e;
        e.owns_name = true;
        e.owned_name = prefix;
        name_bytes += prefix.size();
        if (name_bytes > name_budget) {
          fail("Mach-O export trie names too long");
          return false;
        }
        if (*flags & 0x08) {  // re-export
          // A re-export stores a library ordinal and a name where other exports store an address,
          // so this flag is tested first.
          auto ordinal = uleb(trie, at);
          auto imported = ordinal ? trie.c_string(at) : std::nullopt;
          if (!imported) {
            fail("Invalid Mach-O export trie node");
            return false;
          }
          e.kind = TargetKind::Reexport;
          // Ordinals start at 1; 0 and numbers past the list show as a question mark.
          e.reexport_library = (*ordinal >= 1 && *ordinal <= ordinals_.size())
                                   ? ordinals_[static_cast<std::size_t>(*ordinal - 1)]
                                   : std::string_view("?");
          // An empty imported name means the same name as the export itself.
          e.reexport_name = imported->empty() ? std::string_view() : *imported;
        } else {
          auto address = uleb(trie, at);
          if (!address) {
            fail("Invalid Mach-O export trie node");
            return false;
          }
          if (*flags & 0x10) {  // stub and resolver: the stub's address is shown
            if (!uleb(trie, at)) {
              fail("Invalid Mach-O export trie node");
              return false;
            }
            e.value = image_base + *address;
          } else if ((*flags & 0x03) == 0x02) {
            e.kind = TargetKind::Absolute;
            e.value = *address;
          } else {
            e.value = image_base + *address;
          }
        }
        info.exports.push_back(std::move(e));
      }
      auto count = children_at ? trie.u8(*children_at) : std::nullopt;
      if (!count) {
        fail("Invalid Mach-O export trie node");
        return false;
      }
      if (stack.size() >= TRIE_MAX_DEPTH) {
        fail("Mach-O export trie too deep");
        return false;
      }
      stack.push_back({*children_at + 1, *count, prefix.size()});
      return true;
    };
    if (!enter(0)) {
      return;
    }
    while (!stack.empty()) {
      Frame& f = stack.back();
      if (f.remaining == 0) {
        stack.pop_back();
        continue;
      }
      --f.remaining;
      // Cuts off what the previous child added: at a node named _a with edges b and cd, the name
      // goes from _ab back to _a and then to _acd.
      prefix.resize(f.prefix_len);
      std::uint64_t at = f.cursor;
      auto edge = trie.c_string(at);
      // The extra byte is the terminating zero, which has to be inside the trie before the
      // position steps over it.
      if (!edge || !trie.holds(at, edge->size() + 1)) {
        return fail("Invalid Mach-O export trie edge");
      }
      at += edge->size() + 1;
      auto child = uleb(trie, at);
      if (!child || *child >= trie.size()) {
        return fail("Invalid Mach-O export trie child offset");
      }
      // Saved before enter is called, since that may push a frame and so move the stack's storage,
      // after which f is no longer valid.
      f.cursor = at;
      prefix += *edge;
      if (!enter(*child)) {
        return;
      }
    }
  }

  ByteView in_;
  bool big_ = false;
  bool wide_ = false;
  std::uint32_t cpu_ = 0;
  std::uint32_t ncmds_ = 0;
  ByteView commands_;
  std::vector<std::string_view> ordinals_;
};

}  // namespace

ParseResult read_macho(ByteView input) {
  return MachOFile(input).read();
}

}  // namespace exelens
