// PE32, PE32+ and COFF objects, including the big-object form.

#include <algorithm>
#include <charconv>

#include "exe_model.hpp"

namespace exelens {
namespace {

// One 40-byte section table record, cut down to the fields used here. The name is a view that
// doesn't own its characters, and stays empty when no readable name was found.
struct SectionHeader {
  std::optional<std::string_view> name;
  std::uint32_t virtual_size = 0;
  std::uint32_t virtual_address = 0;
  std::uint32_t raw_size = 0;
  std::uint32_t raw_pointer = 0;
  std::uint32_t characteristics = 0;
};

// The order of the tests decides mixed flags: code or execute wins over everything else, then
// initialised data, then uninitialised data. Among initialised data, discardable sections are set
// apart before writability is looked at. So 0x60000020 gives "code", 0xC0000040 "data", 0x40000040
// "ro-data" and 0x42000040 "other".
const char* coff_section_kind(std::uint32_t c) {
  if (c & (0x20 | 0x20000000)) return "code";
  if (c & 0x40) {
    if (c & 0x02000000) return "other";
    if (c & 0x80000000) return "data";
    return "ro-data";
  }
  if (c & 0x80) return "bss";
  if (c & 0x200) return "linker";
  return "other";
}

const char* pe_arch(std::uint16_t machine) {
  switch (machine) {
    case 0x14C:
      return "x86 (32-bit)";
    case 0x1C4:
      return "ARM (32-bit)";
    case 0x8664:
      return "x86-64";
    case 0xAA64:
    case 0xA641:
      return "AArch64 (ARM64)";
    default:
      return "unknown";
  }
}

// Adds the machine values accepted only for object files and leaves the rest to pe_arch, so a
// value added there is recognised in both kinds of file.
const char* coff_arch(std::uint16_t machine) {
  switch (machine) {
    case 0x1F0:
    case 0x1F1:
    case 0x1F2:
      return "PowerPC";
    default:
      return pe_arch(machine);
  }
}

// The COFF parts shared by objects and images: section table, string table, symbols.
class CoffTables {
 public:
  // The calls have an order: read_sections, then locate_symbols, then resolve_long_names, and only
  // then the append methods and at_rva. Each step relies on fields filled by the one before it.
  CoffTables(ByteView in, bool big_object) : in_(in), big_object_(big_object) {}

  // Reads `count` section headers at `offset`; false when the table does not fit.
  bool read_sections(std::uint64_t offset, std::uint64_t count) {
    // The product is checked for overflow and the whole table is checked against the input before
    // anything is reserved. A huge count in a short file therefore can't cause a huge allocation,
    // and the unchecked dereference of sub in the loop always has 40 bytes to return.
    auto bytes = checked_mul(count, 40);
    if (!bytes || !in_.holds(offset, *bytes)) {
      return false;
    }
    sections_.reserve(static_cast<std::size_t>(count));
    for (std::uint64_t i = 0; i < count; ++i) {
      ByteView rec = *in_.sub(offset + i * 40, 40);
      SectionHeader s;
      s.name = rec.fixed_name(0, 8);
      s.virtual_size = rec.at<std::uint32_t>(8, false);
      s.virtual_address = rec.at<std::uint32_t>(12, false);
      s.raw_size = rec.at<std::uint32_t>(16, false);
      s.raw_pointer = rec.at<std::uint32_t>(20, false);
      s.characteristics = rec.at<std::uint32_t>(36, false);
      sections_.push_back(s);
    }
    return true;
  }

  void locate_symbols(std::uint64_t offset, std::uint64_t count) {
    // An offset of 0 means there is no symbol table. The string table is found through the symbol
    // table, so it stays empty as well, and names that need it can't be resolved.
    sym_offset_ = offset;
    const std::uint64_t size = big_object_ ? 20 : 18;
    if (offset == 0) {
      sym_count_ = 0;
      return;
    }
    // The count is cut to the records that really fit in the input, which is what lets
    // append_symbols dereference sub without a test. The string table position below still uses
    // the declared count, since that is where the format places it.
    sym_count_ = std::min<std::uint64_t>(count, records_that_fit(in_, offset, size));
    // The string table follows the symbol table: a 32-bit length that counts itself.
    auto strings_at = checked_add(offset, *checked_mul(count, size) /* count < 2^32 */);
    if (strings_at) {
      auto len = in_.u32(*strings_at, false);
      // A length below 4 can't even cover its own field, so such a table is ignored. The view
      // starts at the length field because name offsets are counted from there; the first usable
      // offset is 4.
      if (len && *len >= 4) {
        strings_ = in_.clipped(*strings_at, *len);
      }
    }
  }

  // Resolves "/123" long section names through the string table.
  void resolve_long_names() {
    // Needs strings_, so locate_symbols must have run. A name whose digits don't parse keeps its
    // original text, while one that parses but points at no readable string becomes empty.
    for (SectionHeader& s : sections_) {
      if (!s.name || s.name->empty() || (*s.name)[0] != '/') {
        continue;
      }
      std::string_view digits = s.name->substr(1);
      std::uint64_t off = 0;
      bool ok = false;
      if (!digits.empty() && digits[0] == '/') {
        // "//" followed by base-64 digits, used past 9,999,999.
        ok = digits.size() > 1;
        for (char c : digits.substr(1)) {
          int v = c >= 'A' && c <= 'Z'   ? c - 'A'
                  : c >= 'a' && c <= 'z' ? c - 'a' + 26
                  : c >= '0' && c <= '9' ? c - '0' + 52
                  : c == '+'             ? 62
                  : c == '/'             ? 63
                                         : -1;
          if (v < 0) {
            ok = false;
            break;
          }
          // Digits come most significant first: "//BA" gives 1 * 64 + 0 = 64. The header field has
          // 8 bytes, so at most six digits follow the slashes, 36 bits in all, and the sum can't
          // overflow.
          off = off * 64 + static_cast<std::uint64_t>(v);
        }
      } else {
        auto res = std::from_chars(digits.data(), digits.data() + digits.size(), off);
        // Requiring the parse to stop at the very end rejects names such as "/12x", which then
        // stay as they are. A lone "/" fails too, as there is no digit to read.
        ok = res.ec == std::errc() && res.ptr == digits.data() + digits.size();
      }
      if (!ok) {
        continue;
      }
      s.name = off >= 4 ? strings_.c_string(off) : std::nullopt;
    }
  }

  void append_sections(ExeInfo& info, std::uint64_t image_base, bool image) const {
    for (const SectionHeader& s : sections_) {
      Section out;
      out.name = s.name;
      out.address = image_base + s.virtual_address;
      // An image reports the size a section takes in memory; an object has not been laid out yet,
      // so its size comes from the raw data.
      out.size = image ? s.virtual_size : s.raw_size;
      out.kind = coff_section_kind(s.characteristics);
      info.sections.push_back(out);
    }
  }

  // The symbol table, auxiliary records skipped. With `imports` set the undefined symbols
  // also go to the import list (objects); images take their imports from the import directory.
  void append_symbols(ExeInfo& info, std::uint64_t image_base, bool imports) const {
    // Big-object records are two bytes longer because the section number grows from 16 to 32 bits,
    // which also moves type, class and auxiliary count up by two.
    const std::uint64_t size = big_object_ ? 20 : 18;
    for (std::uint64_t i = 0; i < sym_count_; ++i) {
      ByteView rec = *in_.sub(sym_offset_ + i * size, size);
      std::uint32_t value = rec.at<std::uint32_t>(8, false);
      std::int32_t section;
      std::uint16_t type;
      std::uint8_t cls;
      std::uint8_t aux;
      if (big_object_) {
        section = static_cast<std::int32_t>(rec.at<std::uint32_t>(12, false));
        type = rec.at<std::uint16_t>(16, false);
        cls = rec.data()[18];
        aux = rec.data()[19];
      } else {
        // The cast through a signed 16-bit type matters: 0xFFFF has to become -1, the absolute
        // symbol marker tested below, and not section 65535.
        section = static_cast<std::int16_t>(rec.at<std::uint16_t>(12, false));
        type = rec.at<std::uint16_t>(14, false);
        cls = rec.data()[16];
        aux = rec.data()[17];
      }
      // Auxiliary records share the numbering of the symbols. The skip is done before any continue
      // below, so no path can take an auxiliary record for a symbol: at index 5 with one auxiliary
      // record, i becomes 6 here and 7 in the loop header.
      i += aux;
      std::optional<std::string_view> name;
      // Four zero bytes at the start mean the name is in the string table, at the offset held in
      // the next four. Otherwise the eight bytes are the name itself.
      if (rec.at<std::uint32_t>(0, false) == 0) {
        std::uint32_t off = rec.at<std::uint32_t>(4, false);
        if (off >= 4) {
          name = strings_.c_string(off);
        }
      } else {
        name = rec.fixed_name(0, 8);
      }
      if (!name) {
        break;  // an entry that cannot be read ends the list
      }
      enum { None, Text, Data, Label, SectionSym, FileSym } kind = None;
      // Bits 4 and 5 of the type hold the derived type, and the value 2 there marks a function:
      // 0x20 passes, 0x00 and 0x30 don't.
      bool function = (type & 0x30) == 0x20;
      switch (cls) {
        case 2:
        case 105:
          kind = function ? Text : Data;
          break;
        case 3:
          // A static symbol of type 0 with auxiliary records describes a section, so it is dropped
          // below like the dedicated section class. Without auxiliary records it is ordinary
          // static data.
          kind = (type == 0 && aux > 0) ? SectionSym : (function ? Text : Data);
          break;
        case 6:
          kind = Label;
          break;
        case 103:
          kind = FileSym;
          break;
        case 104:
          kind = SectionSym;
          break;
        default:
          break;
      }
      if (kind == SectionSym || kind == FileSym) {
        continue;
      }
      // Section 0 normally means the symbol is defined elsewhere. An external symbol with a
      // nonzero value is the exception: it is a common symbol whose value is its size, so it must
      // not reach the import list.
      bool undefined = section == 0 && !(cls == 2 && value != 0);
      bool common = section == 0 && cls == 2 && value != 0;
      Symbol sym;
      sym.name = *name;
      if (undefined) {
        sym.letter = 'U';
      } else if (kind == Text) {
        sym.letter = 'T';
      } else if (kind == Data) {
        sym.letter = 'D';
      } else if (section == -1) {
        sym.letter = 'A';
      } else if (common) {
        sym.letter = 'C';
      }
      bool placed_class = cls == 2 || cls == 3 || cls == 6 || cls == 105;
      // Section numbers start at 1, so section 1 reads sections_[0]. Zero, the negative markers
      // and numbers past the table leave the address unset, and this range test is what keeps the
      // index below valid.
      if (placed_class && section >= 1 && static_cast<std::uint64_t>(section) <= sections_.size()) {
        sym.address =
            image_base + sections_[static_cast<std::size_t>(section - 1)].virtual_address + value;
      }
      info.symbols.push_back(sym);
      if (imports && undefined) {
        Import imp;
        imp.name = *name;
        info.imports.push_back(imp);
      }
    }
  }

  // The file bytes at a relative virtual address, up to the end of its section's raw data.
  // Sections are found by binary search over their addresses, so that a file with many
  // sections and many table entries cannot make the lookups quadratic.
  std::optional<ByteView> at_rva(std::uint64_t rva) const {
    // The index is built on the first lookup and again if the section count has changed. This
    // writes to a mutable member inside a const method, so first lookups on one object must not
    // run at the same time in several threads.
    if (by_address_.size() != sections_.size()) {
      by_address_.clear();
      for (std::size_t i = 0; i < sections_.size(); ++i) {
        by_address_.push_back(i);
      }
      // Stability keeps sections with equal addresses in table order, so the lookup settles on the
      // last of them every time.
      std::stable_sort(by_address_.begin(), by_address_.end(), [&](std::size_t a, std::size_t b) {
        return sections_[a].virtual_address < sections_[b].virtual_address;
      });
    }
    // Finds the first section starting beyond rva; the one before it is the only candidate tried.
    // With sections at 0x1000 and 0x2000, rva 0x1FF0 selects the first, 0xFF0 bytes in. An rva
    // below the lowest section has no candidate.
    auto after = std::upper_bound(
        by_address_.begin(), by_address_.end(), rva,
        [&](std::uint64_t v, std::size_t i) { return v < sections_[i].virtual_address; });
    if (after == by_address_.begin()) {
      return std::nullopt;
    }
    const SectionHeader& s = sections_[*(after - 1)];
    std::uint64_t span = std::max(s.virtual_size, s.raw_size);
    std::uint64_t within = rva - s.virtual_address;
    if (within >= span || within >= s.raw_size) {
      return std::nullopt;
    }
    // The view ends at the nearer of the raw and the virtual end. With raw size 0x200, virtual
    // size 0x180 and an offset of 0x100, raw data leaves 0x100 bytes but the virtual size only
    // 0x80. The inner min keeps the subtraction from wrapping; past the virtual end the result is
    // an empty view, not nullopt. A virtual size of 0 sets no limit.
    std::uint64_t length = s.raw_size - within;
    if (s.virtual_size != 0) {
      length = std::min<std::uint64_t>(
          length, s.virtual_size - std::min<std::uint64_t>(within, s.virtual_size));
    }
    auto start = checked_add(s.raw_pointer, within);
    if (!start || *start >= in_.size()) {
      return std::nullopt;
    }
    return in_.clipped(*start, length);
  }

 private:
  ByteView in_;
  bool big_object_;
  std::vector<SectionHeader> sections_;
  mutable std::vector<std::size_t> by_address_;  // section indices by address, built on first use
  std::uint64_t sym_offset_ = 0;
  std::uint64_t sym_count_ = 0;
  ByteView strings_;
};

// A data directory entry. The readers take a zero address or a zero size to mean the table is
// absent, which is not an error.
struct DataDir {
  std::uint32_t rva = 0;
  std::uint32_t size = 0;
};

// Walks the 20-byte descriptors and, for each library, its list of thunks. The directory size only
// shows whether imports exist; the walk itself is limited by the bytes at_rva returns. Problems
// are recorded in imports_error and don't fail the parse.
void read_imports(ExeInfo& info, const CoffTables& t, DataDir dir, bool pe64) {
  if (dir.rva == 0 || dir.size == 0) {
    return;
  }
  auto table = t.at_rva(dir.rva);
  if (!table) {
    info.imports_error = "Invalid PE import descriptor address";
    return;
  }
  std::vector<std::string_view> libraries;
  const std::size_t thunk = pe64 ? 8 : 4;
  // The descriptor list ends with an all-zero descriptor; its length is bounded by the bytes.
  for (std::size_t at = 0;; at += 20) {
    if (!table->holds(at, 20)) {
      info.imports_error = "Invalid PE import descriptor address";
      break;
    }
    std::uint32_t lookup = table->at<std::uint32_t>(at, false);
    std::uint32_t name_rva = table->at<std::uint32_t>(at + 12, false);
    std::uint32_t first = table->at<std::uint32_t>(at + 16, false);
    // All 20 bytes must be zero to end the list, so a descriptor with only some fields set to zero
    // is still processed.
    bool zero = true;
    for (std::size_t k = 0; k < 20; ++k) {
      zero = zero && table->data()[at + k] == 0;
    }
    if (zero) {
      break;
    }
    auto name_bytes = t.at_rva(name_rva);
    auto library = name_bytes ? name_bytes->c_string(0) : std::nullopt;
    if (!library) {
      info.imports_error = "Invalid PE import descriptor name";
      break;
    }
    // Recorded before the thunks are read, so a library stays among the dependencies even if its
    // thunk table turns out to be unreadable.
    libraries.push_back(*library);
    // The lookup table is preferred because the other table can hold bound addresses in place of
    // names. The second is used only when no lookup table is given.
    auto thunks = t.at_rva(lookup != 0 ? lookup : first);
    if (!thunks) {
      info.imports_error = "Invalid PE import thunk table address";
      break;
    }
    bool failed = false;
    for (std::size_t k = 0;; k += thunk) {
      if (!thunks->holds(k, thunk)) {
        info.imports_error = "Invalid PE import thunk address";
        failed = true;
        break;
      }
      std::uint64_t v =
          pe64 ? thunks->at<std::uint64_t>(k, false) : thunks->at<std::uint32_t>(k, false);
      if (v == 0) {
        break;
      }
      Import imp;
      imp.library = *library;
      const std::uint64_t ordinal_flag = pe64 ? (1ULL << 63) : (1ULL << 31);
      // The top bit marks an import by number, with the ordinal in the low 16 bits: in a 32-bit
      // image 0x80000010 is ordinal 16. Otherwise the value is the address of a two-byte hint
      // followed by the name, hence the string read from offset 2.
      if (v & ordinal_flag) {
        imp.has_name = false;
        imp.ordinal = static_cast<std::uint16_t>(v);
      } else {
        auto hint = t.at_rva(v & 0x7FFFFFFF);
        auto name = hint ? hint->c_string(2) : std::nullopt;
        if (!name) {
          info.imports_error = "Invalid PE import name address";
          failed = true;
          break;
        }
        imp.name = *name;
      }
      info.imports.push_back(imp);
    }
    // The inner break leaves only the thunk loop, so this flag carries the failure out to the
    // descriptor loop.
    if (failed) {
      break;
    }
  }
  // An error discards the partial import list, but the library names gathered up to that point are
  // still reported.
  if (info.imports_error) {
    info.imports.clear();
  }
  // A library can appear in several descriptors. unique drops only neighbouring duplicates, so the
  // sort has to come first.
  std::sort(libraries.begin(), libraries.end());
  libraries.erase(std::unique(libraries.begin(), libraries.end()), libraries.end());
  info.dependencies = std::move(libraries);  // the report skips names that are not UTF-8
}

// Exports are collected in two passes, first the named entries and then the addresses no name
// refers to. An error in either pass empties the list, so the result is complete or has only
// exports_error set.
void read_exports(ExeInfo& info, const CoffTables& t, DataDir dir, std::uint64_t image_base) {
  if (dir.rva == 0 || dir.size == 0) {
    return;
  }
  auto table = t.at_rva(dir.rva);
  if (!table || !table->holds(0, 40)) {
    info.exports_error = "Invalid PE export directory address";
    return;
  }
  std::uint32_t base = table->at<std::uint32_t>(16, false);
  std::uint32_t address_count = table->at<std::uint32_t>(20, false);
  std::uint32_t name_count = table->at<std::uint32_t>(24, false);
  std::uint32_t addresses_rva = table->at<std::uint32_t>(28, false);
  std::uint32_t names_rva = table->at<std::uint32_t>(32, false);
  std::uint32_t ordinals_rva = table->at<std::uint32_t>(36, false);

  ByteView addresses;
  if (address_count != 0) {
    auto a = t.at_rva(addresses_rva);
    // The count is widened before multiplying, because 0x40000000 * 4 would wrap to 0 in 32 bits
    // and pass the test.
    if (!a || !a->holds(0, std::uint64_t{address_count} * 4)) {
      info.exports_error = "Invalid PE export address table";
      return;
    }
    addresses = *a->sub(0, std::uint64_t{address_count} * 4);
  }
  ByteView names;
  ByteView ordinals;
  if (name_count != 0) {
    auto n = t.at_rva(names_rva);
    auto o = t.at_rva(ordinals_rva);
    if (!n || !n->holds(0, std::uint64_t{name_count} * 4)) {
      info.exports_error = "Invalid PE export name pointer table";
      return;
    }
    if (!o || !o->holds(0, std::uint64_t{name_count} * 2)) {
      info.exports_error = "Invalid PE export ordinal table";
      return;
    }
    names = *n;
    ordinals = *o;
  }

  // Fills in where an export leads. On false it has set exports_error, and the caller must clear
  // the list and return. The index must already be below address_count.
  auto target = [&](std::uint32_t index, Export& e) -> bool {
    std::uint32_t rva = addresses.at<std::uint32_t>(std::size_t{index} * 4, false);
    // An address inside the export directory itself is text, not code. With the directory at
    // 0x5000 and size 0x200, 0x5120 is a forwarder and 0x1040 an ordinary address. Testing the
    // lower bound first keeps the subtraction from wrapping.
    if (rva >= dir.rva && rva - dir.rva < dir.size) {
      // A forwarder: "LIBRARY.Name" or "LIBRARY.#ordinal".
      auto bytes = t.at_rva(rva);
      auto text = bytes ? bytes->c_string(0) : std::nullopt;
      if (!text) {
        info.exports_error = "Invalid PE forwarded export address";
        return false;
      }
      auto dot = text->find('.');
      if (dot == std::string_view::npos) {
        info.exports_error = "Missing PE forwarded export separator";
        return false;
      }
      e.kind = TargetKind::Reexport;
      e.reexport_library = text->substr(0, dot);
      std::string_view rest = text->substr(dot + 1);
      if (!rest.empty() && rest[0] == '#') {
        std::uint32_t ord = 0;
        auto res = std::from_chars(rest.data() + 1, rest.data() + rest.size(), ord);
        // The number must use up the whole rest of the text, so "#12" gives 12 while "#12a" and a
        // bare "#" are errors.
        if (res.ec != std::errc() || res.ptr != rest.data() + rest.size() || rest.size() == 1) {
          info.exports_error = "Invalid PE forwarded export ordinal";
          return false;
        }
        e.reexport_has_name = false;
        e.reexport_ordinal = ord;
      } else {
        e.reexport_name = rest;
      }
    } else {
      e.kind = TargetKind::Address;
      e.value = image_base + rva;
    }
    return true;
  };

  std::vector<bool> named(address_count, false);  // bounded: the address table is present
  for (std::uint32_t i = 0; i < name_count; ++i) {
    std::uint32_t name_rva = names.at<std::uint32_t>(std::size_t{i} * 4, false);
    std::uint16_t index = ordinals.at<std::uint16_t>(std::size_t{i} * 2, false);
    auto bytes = t.at_rva(name_rva);
    auto name = bytes ? bytes->c_string(0) : std::nullopt;
    if (!name) {
      info.exports_error = "Invalid PE export name address";
      info.exports.clear();
      return;
    }
    // Guards both the address read in target and the named vector. With an empty address table
    // every index fails here.
    if (index >= address_count) {
      info.exports_error = "Invalid PE export ordinal";
      info.exports.clear();
      return;
    }
    Export e;
    e.name = *name;
    // The ordinal table holds indexes into the address table, and the public ordinal adds the
    // base: base 5 and index 2 give 7.
    e.ordinal = base + index;
    if (!target(index, e)) {
      info.exports.clear();
      return;
    }
    // Several names may share one index; each yields its own export, and the mark keeps the second
    // pass from listing the address again without a name.
    named[index] = true;
    info.exports.push_back(std::move(e));
  }
  for (std::uint32_t i = 0; i < address_count; ++i) {
    // A zero address is a gap in the ordinal numbering, not an export.
    if (named[i] || addresses.at<std::uint32_t>(std::size_t{i} * 4, false) == 0) {
      continue;
    }
    Export e;
    e.has_name = false;
    e.ordinal = base + i;
    if (!target(i, e)) {
      info.exports.clear();
      return;
    }
    info.exports.push_back(std::move(e));
  }
}

}  // namespace

ParseResult read_pe(ByteView in) {
  std::uint32_t lfanew = in.u32(0x3C, false).value_or(0);
  // The value is "PE" and two zero bytes read in little-endian order. An offset beyond the input
  // gives an empty optional, which compares unequal and is rejected too.
  if (in.u32(lfanew, false) != 0x00004550u) {
    return parse_failure("Unknown MS-DOS file");
  }
  std::uint64_t coff = std::uint64_t{lfanew} + 4;
  auto header = in.sub(coff, 20);
  if (!header) {
    return parse_failure("Invalid PE file header size");
  }
  std::uint16_t machine = header->at<std::uint16_t>(0, false);
  std::uint16_t nsections = header->at<std::uint16_t>(2, false);
  std::uint32_t symptr = header->at<std::uint32_t>(8, false);
  std::uint32_t nsyms = header->at<std::uint32_t>(12, false);
  std::uint16_t opt_size = header->at<std::uint16_t>(16, false);
  std::uint64_t opt = coff + 20;
  auto magic = in.u16(opt, false);
  if (!magic || (*magic != 0x10B && *magic != 0x20B)) {
    return parse_failure("Unknown MS-DOS file");
  }
  bool pe64 = *magic == 0x20B;
  // Size of the optional header before the data directories. Once opt_size is known to cover it,
  // the fixed-offset reads below are in range, including the directory count in its last four
  // bytes.
  const std::uint64_t fixed = pe64 ? 112 : 96;
  if (opt_size < fixed || !in.holds(opt, opt_size)) {
    return parse_failure("Invalid PE optional header size");
  }
  ByteView oh = *in.sub(opt, opt_size);
  ParseResult r;
  ExeInfo& info = r.info;
  info.format = "PE";
  info.bits64 = pe64;
  info.arch = pe_arch(machine);
  // PE32+ widens the image base to eight bytes, and it starts four bytes earlier, at the place
  // where PE32 has another field.
  std::uint64_t image_base =
      pe64 ? oh.at<std::uint64_t>(24, false) : oh.at<std::uint32_t>(28, false);
  info.entry = image_base + oh.at<std::uint32_t>(16, false);
  std::uint32_t ndirs = oh.at<std::uint32_t>(fixed - 4, false);
  // A directory beyond the declared count or the optional header comes back as zeros, which the
  // readers treat as absent. For PE32+, index 1 lies at 112 + 8 = 120.
  auto dir = [&](std::uint32_t index) {
    DataDir d;
    std::uint64_t at = fixed + std::uint64_t{index} * 8;
    if (index < ndirs && oh.holds(at, 8)) {
      d.rva = oh.at<std::uint32_t>(at, false);
      d.size = oh.at<std::uint32_t>(at + 4, false);
    }
    return d;
  };
  CoffTables t(in, false);
  // The section table starts after the declared optional header size, not after the fixed part, so
  // headers with any number of directories work. It must be read before exports and imports, which
  // need it to turn addresses into file positions.
  if (!t.read_sections(opt + opt_size, nsections)) {
    return parse_failure("Invalid PE section headers");
  }
  t.locate_symbols(symptr, nsyms);
  t.resolve_long_names();
  t.append_sections(info, image_base, true);
  info.pe_imports = true;
  read_exports(info, t, dir(0), image_base);
  read_imports(info, t, dir(1), pe64);
  t.append_symbols(info, image_base, false);
  return r;
}

// The caller chooses the header layout. Both branches check the header size first, which is why
// the optionals below are dereferenced directly, and both end with the same five values for the
// common steps.
ParseResult read_coff(ByteView in, bool big_object) {
  ParseResult r;
  ExeInfo& info = r.info;
  std::uint16_t machine;
  std::uint64_t nsections;
  std::uint32_t symptr;
  std::uint32_t nsyms;
  std::uint64_t sections_at;
  if (big_object) {
    if (!in.holds(0, 56)) {
      return parse_failure("Invalid COFF big object header size");
    }
    machine = *in.u16(6, false);
    nsections = *in.u32(44, false);
    symptr = *in.u32(48, false);
    nsyms = *in.u32(52, false);
    sections_at = 56;
  } else {
    if (!in.holds(0, 20)) {
      return parse_failure("Invalid COFF file header size");
    }
    machine = *in.u16(0, false);
    nsections = *in.u16(2, false);
    symptr = *in.u32(8, false);
    nsyms = *in.u32(12, false);
    // An object may carry an optional header; its contents are not used, but its size must be
    // skipped to reach the section table.
    sections_at = 20 + std::uint64_t{*in.u16(16, false)};
  }
  info.format = "COFF";
  info.bits64 = false;
  info.big_endian = machine == 0x1F2;
  info.arch = coff_arch(machine);
  CoffTables t(in, big_object);
  if (!t.read_sections(sections_at, nsections)) {
    return parse_failure("Invalid COFF section headers");
  }
  t.locate_symbols(symptr, nsyms);
  t.resolve_long_names();
  // Objects have no image base, so addresses are relative to 0. The true passed to append_symbols
  // makes undefined symbols the import list, as no import directory is read here.
  t.append_sections(info, 0, false);
  t.append_symbols(info, 0, true);
  return r;
}

}  // namespace exelens
