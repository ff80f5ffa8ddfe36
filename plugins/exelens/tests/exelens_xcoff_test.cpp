// XCOFF reports: clang's 32-bit objects against llvm-readobj and llvm-nm, and hand-made files
// for the 64-bit form and the auxiliary header.

#include <gtest/gtest.h>

#include <set>

#include "byte_builder.hpp"
#include "fixtures.hpp"
#include "report_parse.hpp"

namespace exelens_test {
namespace {

TEST(ExelensXcoff, ClangObjectAgreesWithLlvmTools) {
  fs::path f = fixture("xcoff_obj");
  std::string report = report_of(f);
  EXPECT_NE(report.find("  Format:     XCOFF 32-bit, big-endian\n  Arch:       PowerPC\n"
                        "  Entry:      0x0000000000000000\n"),
            std::string::npos)
      << report;
  // Sections against llvm-readobj.
  std::vector<std::string> want;
  // The tool prints a section's fields on separate lines, so the name is held and extended until
  // its Size line completes the entry. The numbers are parsed as hex and written back in decimal,
  // so 0x40 becomes 64 and matches the form built from the report below. This relies on Name,
  // PhysicalAddress and Size arriving in that order.
  std::string name;
  for (const std::string& l : lines_of(sh("llvm-readobj --sections '" + f.string() + "'"))) {
    std::string t = trim(l);
    if (t.starts_with("Name: ")) name = t.substr(6);
    if (t.starts_with("PhysicalAddress: "))
      name += " " + std::to_string(std::stoull(t.substr(17), nullptr, 16));
    if (t.starts_with("Size: "))
      want.push_back(name + " " + std::to_string(std::stoull(t.substr(6), nullptr, 16)));
  }
  std::vector<std::string> got;
  for (const ReportSection& s : report_sections(report)) {
    got.push_back(s.name + " " + std::to_string(s.address) + " " + std::to_string(s.size));
  }
  EXPECT_EQ(got, want);
  // Symbol names and undefined ones against llvm-nm (which leaves out the file symbol).
  std::multiset<std::string> nm_names;
  // A set is enough for the undefined names, and its sorted order is used again for the import
  // list further down. The full name list is a multiset, so a name that occurs twice must occur
  // twice in the report too.
  std::set<std::string> nm_undefined;
  for (const std::string& l : lines_of(sh("llvm-nm '" + f.string() + "'"))) {
    std::string n = l.substr(l.rfind(' ') + 1);
    // The type letter sits one space before the name. In "00000000 T .f" the line has 13
    // characters and the name 2, so index 13 - 2 - 2 = 9 picks the T.
    char letter = l[l.size() - n.size() - 2];
    if (letter == 'f') continue;
    nm_names.insert(n);
    if (letter == 'U') nm_undefined.insert(n);
  }
  std::multiset<std::string> ours;
  std::set<std::string> ours_undefined;
  for (const ReportSymbol& s : report_symbols(report)) {
    ours.insert(s.name);
    if (s.letter == 'U') ours_undefined.insert(s.name);
  }
  EXPECT_EQ(ours, nm_names);
  EXPECT_EQ(ours_undefined, nm_undefined);
  std::vector<std::string> imports;
  for (const std::string& n : nm_undefined)
    imports.push_back("  " + n);
  // The report's own order is not under test here, so the lines are sorted to match the set's
  // order. The two leading spaces are on every expected line and do not affect the sorting.
  auto got_imports = block(report, "== Imports (");
  std::sort(got_imports.begin(), got_imports.end());
  EXPECT_EQ(got_imports, imports);
}

// A hand-made XCOFF file with an auxiliary header, two sections and three symbols.
std::string xcoff(bool wide) {
  // Offsets are computed up front because the file header stores the symbol table position before
  // anything else is written. For the 32-bit form that is 20 + 72 + 2 * 40 = 172, for the 64-bit
  // form 24 + 120 + 2 * 72 = 288. A change to any record's size must be made here as well.
  Bytes b(true);
  const std::size_t header = wide ? 24 : 20;
  const std::size_t aux = wide ? 120 : 72;
  const std::size_t sect = wide ? 72 : 40;
  const std::size_t symptr = header + aux + 2 * sect;
  b.u16(wide ? 0x01F7 : 0x01DF).u16(2).u32(0);
  // The two forms order these fields differently: the 64-bit header puts the symbol count last,
  // the 32-bit one right after the table position. The count is 5 because auxiliary entries count
  // too: three symbols plus two csect entries.
  if (wide) {
    b.u64(symptr).u16(static_cast<std::uint16_t>(aux)).u16(0x0002).u32(5);
  } else {
    b.u32(static_cast<std::uint32_t>(symptr)).u32(5).u16(static_cast<std::uint16_t>(aux)).u16(2);
  }
  Bytes a(true);
  // Everything before the entry point stays zero: it lies at offset 16 in the 32-bit auxiliary
  // header and at 80 in the 64-bit one. Its value, 0x10000200, falls inside .text, which covers
  // 0x10000000 up to 0x10000400.
  a.pad_to(wide ? 80 : 16);
  if (wide) {
    a.u64(0x10000200);
  } else {
    a.u32(0x10000200);
  }
  a.pad_to(aux);
  b.raw(a.str());
  auto section = [&](std::string_view name, std::uint64_t addr, std::uint64_t size,
                     std::uint32_t flags) {
    b.text(name, 8);
    if (wide) {
      b.u64(addr).u64(addr).u64(size).u64(0).u64(0).u64(0).u32(0).u32(0).u32(flags).u32(0);
    } else {
      b.u32(static_cast<std::uint32_t>(addr)).u32(static_cast<std::uint32_t>(addr));
      b.u32(static_cast<std::uint32_t>(size)).u32(0).u32(0).u32(0).u16(0).u16(0).u32(flags);
    }
  };
  section(".text", 0x10000000, 0x400, 0x20);
  section(".tdata", 0x20000000, 0x10, 0x400);
  // Symbols: a function csect (XTY_SD, XMC_PR) with its auxiliary entry, and an undefined
  // external; names in the string table (64-bit form always, 32-bit for the long one).
  auto symbol = [&](std::uint32_t name_off, std::uint64_t value, std::int16_t scnum,
                    std::uint8_t sclass, std::uint8_t naux) {
    if (wide) {
      b.u64(value).u32(name_off);
    } else {
      // A zero first word tells a reader that the second word is a string table offset, not the
      // rest of an inline name. Either form adds up to 18 bytes per symbol, the same size as the
      // auxiliary entries written between them.
      b.u32(0).u32(name_off).u32(static_cast<std::uint32_t>(value));
    }
    b.u16(static_cast<std::uint16_t>(scnum)).u16(0).u8(sclass).u8(naux);
  };
  symbol(4, 0x10000200, 1, 2, 1);                        // .entry_function
  b.u32(0x10).u32(0).u16(0).u8(1).u8(0).u32(0).u16(0);   // csect: XTY_SD, XMC_PR
  symbol(4 + 16, 0, 0, 2, 0);                            // undefined_symbol
  symbol(4 + 16 + 17, 0x20000000, 2, 107, 1);            // tls_value (C_HIDEXT)
  b.u32(0x10).u32(0).u16(0).u8(1).u8(20).u32(0).u16(0);  // XMC_TL
  // Offsets count from the table's 4-byte length field, so the first name is at 4, the second at 4
  // + 16 = 20 and the third at 20 + 17 = 37. The explicit length keeps the embedded NULs, and the
  // stored size includes the length field itself: 4 + 44 = 48.
  std::string strings = std::string(".entry_function\0undefined_symbol\0tls_value\0", 44);
  b.u32(static_cast<std::uint32_t>(4 + strings.size())).raw(strings);
  return b.str();
}

TEST(ExelensXcoff, HandMadeFilesWithAuxiliaryHeader) {
  for (bool wide : {false, true}) {
    SCOPED_TRACE(wide);
    std::string report = report_bytes(xcoff(wide));
    std::string format = wide ? "64-bit" : "32-bit";
    EXPECT_NE(report.find("  Format:     XCOFF " + format +
                          ", big-endian\n  Arch:       PowerPC\n"
                          "  Entry:      0x0000000010000200\n"),
              std::string::npos)
        << report;
    EXPECT_EQ(block(report, "== Sections ("),
              (std::vector<std::string>{
                  "  Name                       Address              Size             Kind",
                  "  .text                      0x0000000010000000   1024             code",
                  "  .tdata                     0x0000000020000000   16               tls"}));
    EXPECT_EQ(block(report, "== Symbols ("),
              (std::vector<std::string>{"  T  0x0000000010000200  .entry_function",
                                        "  U  0x0000000000000000  undefined_symbol",
                                        "  T  0x0000000020000000  tls_value"}));
    EXPECT_EQ(block(report, "== Imports ("), std::vector<std::string>{"  undefined_symbol"});
    EXPECT_EQ(block(report, "== Dependencies ("), std::vector<std::string>{"  (none)"});
    EXPECT_EQ(block(report, "== Exports ("), std::vector<std::string>{"  (none)"});
    if (wide) {
      // llvm-readobj reads the hand-made 64-bit file the same way.
      write_file(work_dir() / "x64.o", xcoff(true));
      // The bare file name resolves because sh runs its command inside work_dir().
      std::string headers = sh("llvm-readobj --file-headers --sections x64.o");
      EXPECT_NE(headers.find("NumberOfSections: 2"), std::string::npos) << headers;
      EXPECT_NE(headers.find("Name: .tdata"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace exelens_test
