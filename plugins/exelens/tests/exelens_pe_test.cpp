// PE and COFF reports against objdump -p and llvm-readobj.

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>

#include "byte_builder.hpp"
#include "fixtures.hpp"
#include "report_parse.hpp"

namespace exelens_test {
namespace {

// Turns the output of the two external tools into a PeOracle, parses the report of the same file
// into matching containers and compares them, so those PE checks need no expected values written
// by hand. The oracle holds image-relative addresses while the report prints absolute ones, so
// expect_like_objdump converts with the image base before comparing. The COFF test follows the
// same pattern inline with readobj and nm. Other tests pin exact report lines, and several patch a
// fixture's bytes in memory, or build a whole image, and pass them to report_bytes.
struct PeOracle {
  std::uint64_t image_base = 0;
  std::uint64_t entry_rva = 0;
  std::vector<std::string> sections;                       // names in order
  std::map<std::string, std::uint64_t> named_exports;      // name -> RVA (forwarders excluded)
  std::map<std::uint64_t, std::uint64_t> ordinal_exports;  // ordinal -> RVA
  std::map<std::string, std::string> forwarders;           // name -> "LIB.target"
  std::vector<std::string> imports;                        // "[lib]  name" or "[lib]  #ord"
};

// Runs in two passes whose order matters: the objdump pass fills the forwarders, and the readobj
// pass consults them to keep forwarded names out of named_exports. Lines that match no branch are
// ignored.
PeOracle pe_oracle(const fs::path& file) {
  PeOracle o;
  std::string objdump = sh("objdump -p -h '" + file.string() + "'");
  // Captures the first bracketed number, the index without the ordinal base, because the name
  // table is matched on that same number. The third group is the target, such as "KERNEL32.Sleep".
  static const std::regex forwarder_re(
      R"(\[\s*(\d+)\] \+base\[\s*\d+\] ([0-9a-f]+) Forwarder RVA -- (\S+))");
  static const std::regex name_re(R"(^\s+\[\s*(\d+)\] (\S+)$)");
  static const std::regex section_re(R"(^\s+\d+ (\S+)\s+[0-9a-f]+\s+[0-9a-f]+)");
  std::map<std::string, std::string> forwarder_by_ordinal;
  // Lines are read as export names only between the name table's heading and the next blank line,
  // since the pattern is loose enough to match rows of other tables.
  bool in_names = false;
  for (const std::string& l : lines_of(objdump)) {
    std::smatch m;
    if (l.starts_with("ImageBase")) {
      o.image_base = std::stoull(trim(l.substr(9)), nullptr, 16);
    } else if (l.starts_with("AddressOfEntryPoint")) {
      o.entry_rva = std::stoull(trim(l.substr(19)), nullptr, 16);
    } else if (std::regex_search(l, m, forwarder_re)) {
      forwarder_by_ordinal[m[1]] = m[3];
    } else if (l.starts_with("[Ordinal/Name Pointer] Table")) {
      in_names = true;
    } else if (in_names && std::regex_match(l, m, name_re)) {
      // Joins the two tables: the address table knows which index is forwarded, the name table
      // knows what that index is called. Names whose index is not forwarded are dropped here and
      // come from readobj instead.
      auto it = forwarder_by_ordinal.find(m[1]);
      if (it != forwarder_by_ordinal.end()) o.forwarders[m[2]] = it->second;
    } else if (in_names && trim(l).empty()) {
      in_names = false;
    } else if (std::regex_search(l, m, section_re)) {
      o.sections.push_back(m[1]);
    }
  }
  std::string readobj = sh("llvm-readobj --coff-imports --coff-exports '" + file.string() + "'");
  std::string lib;
  std::uint64_t ordinal = 0;
  std::string name;
  static const std::regex symbol_re(R"(^\s+Symbol: (\S*) \((\d+)\))");
  for (const std::string& l : lines_of(readobj)) {
    std::string t = trim(l);
    std::smatch m;
    if (t.starts_with("Name: ") && lib.empty() && ordinal == 0 && name.empty() &&
        l.starts_with("  Name:")) {
      // Inside an Import block the library name; inside an Export block the export name.
    }
    // The "?" means an import block has opened but its library name is still to come. The next
    // "Name: " line replaces it, so later symbol lines are filed under the right library.
    if (t == "Import {") {
      lib = "?";
    } else if (t == "Export {") {
      // Clears what the previous export left behind; otherwise an export without a name could
      // inherit the last one's name and land in the wrong map.
      lib.clear();
      ordinal = 0;
      name.clear();
    } else if (t.starts_with("Ordinal: ")) {
      ordinal = std::stoull(t.substr(9));
    } else if (t.starts_with("Name: ") && lib == "?") {
      lib = t.substr(6);
    } else if (t.starts_with("Name:")) {
      // The prefix has no trailing space because the line is already trimmed, so an export with an
      // empty name reads just "Name:". It must still get here and set name to empty, which marks
      // it as ordinal-only.
      name = trim(t.substr(5));
    } else if (t.starts_with("RVA: ")) {
      std::uint64_t rva = std::stoull(t.substr(5), nullptr, 16);
      if (!name.empty() && !o.forwarders.contains(name)) {
        o.named_exports[name] = rva;
      } else if (name.empty() && rva != 0) {
        o.ordinal_exports[ordinal] = rva;
      }
    } else if (std::regex_search(l, m, symbol_re)) {
      std::string n = m[1];
      // An import by ordinal has an empty symbol name, so the number in parentheses is used:
      // "Symbol:  (5)" under extlib.dll becomes "[extlib.dll]  #5", the form the report prints.
      o.imports.push_back("[" + lib + "]  " + (n.empty() ? "#" + std::string(m[2]) : n));
    } else if (t == "}") {
      if (lib != "?") lib.clear();
    }
  }
  return o;
}

void expect_like_objdump(const fs::path& file) {
  SCOPED_TRACE(file.filename().string());
  std::string report = report_of(file);
  PeOracle o = pe_oracle(file);
  char entry[64];
  // The report shows the entry as an absolute address, padded to 16 digits: base 0x140000000 with
  // RVA 0x1000 gives 0x0000000140001000.
  std::snprintf(entry, sizeof entry, "  Entry:      0x%016llx\n",
                static_cast<unsigned long long>(o.image_base + o.entry_rva));
  EXPECT_NE(report.find(entry), std::string::npos) << report.substr(0, 300);
  std::vector<std::string> names;
  for (const ReportSection& s : report_sections(report))
    names.push_back(s.name);
  EXPECT_EQ(names, o.sections);

  std::map<std::string, std::uint64_t> named;
  std::map<std::uint64_t, std::uint64_t> by_ordinal;
  std::map<std::string, std::string> forwarders;
  for (const ReportExport& e : report_exports(report)) {
    // The prefix "reexport [" is 10 characters long, hence the offsets. "reexport [KERNEL32]
    // Sleep" gives the library "KERNEL32" and the target "Sleep", joined as "KERNEL32.Sleep" to
    // match objdump's spelling. This test comes first because the target of a forwarder is not a
    // number and would make stoull throw.
    if (e.target.starts_with("reexport [")) {
      std::string lib = e.target.substr(10, e.target.find(']') - 10);
      forwarders[e.name] = lib + "." + e.target.substr(e.target.find("] ") + 2);
    } else if (e.name.starts_with("#")) {
      by_ordinal[std::stoull(e.name.substr(1))] = std::stoull(e.target, nullptr, 16) - o.image_base;
    } else {
      named[e.name] = std::stoull(e.target, nullptr, 16) - o.image_base;
    }
  }
  EXPECT_EQ(named, o.named_exports);
  EXPECT_EQ(by_ordinal, o.ordinal_exports);
  EXPECT_EQ(forwarders, o.forwarders);

  std::vector<std::string> imports;
  for (const std::string& l : block(report, "== Imports (")) {
    // Keeps the lines that start a new import and skips the more deeply indented demangled names,
    // which the oracle lacks. Dropping the two leading spaces gives the oracle's format, and the
    // comparison covers order and repeats too.
    if (l.starts_with("  [")) imports.push_back(l.substr(2));
  }
  EXPECT_EQ(imports, o.imports);
}

TEST(ExelensPe, DllAndExeAgreeWithObjdumpAndReadobj) {
  prepare({"pe_dll", "pe_exe", "pe_exe32", "pe_mingw"});
  for (const char* name : {"pe_dll", "pe_exe", "pe_exe32", "pe_mingw"}) {
    expect_like_objdump(fixture(name));
  }
}

// Named exports come in name order, whether forwarded or not, and the one without a name follows
// as "#" plus its ordinal. A forwarder may itself point to an ordinal, as "#12" does.
TEST(ExelensPe, ExportsListNamedFirstThenOrdinalOnly) {
  std::string report = report_of(fixture("pe_dll"));
  auto exports = report_exports(report);
  ASSERT_EQ(exports.size(), 5u);
  EXPECT_EQ(exports[0].name, "data_item");
  EXPECT_EQ(exports[1].target, "reexport [KERNEL32] Sleep");
  EXPECT_EQ(exports[1].name, "forwarded");
  EXPECT_EQ(exports[2].target, "reexport [OTHER] #12");
  EXPECT_EQ(exports[3].name, "named_fn");
  EXPECT_EQ(exports[4].name, "#7");
  EXPECT_NE(report.find("  Format:     PE 64-bit, little-endian\n  Arch:       x86-64\n"),
            std::string::npos);
}

TEST(ExelensPe, DependenciesAreSortedAndUnique) {
  std::string report = report_of(fixture("pe_exe"));
  // Byte order: upper-case before lower-case.
  EXPECT_EQ(block(report, "== Dependencies ("),
            (std::vector<std::string>{"  Second.DLL", "  extlib.dll"}));
  auto imports = block(report, "== Imports (");
  EXPECT_NE(std::find(imports.begin(), imports.end(), "  [extlib.dll]  #5"), imports.end());
  std::string exe32 = report_of(fixture("pe_exe32"));
  EXPECT_NE(exe32.find("  Format:     PE 32-bit, little-endian\n  Arch:       x86 (32-bit)\n"),
            std::string::npos);
}

TEST(ExelensPe, ItaniumImportIsDemangledUnderItsName) {
  std::string report = report_of(fixture("pe_mingw"));
  auto imports = block(report, "== Imports (");
  // "cxxlib12.dll" has 12 characters: the demangled line starts after 18 spaces.
  auto it = std::find(imports.begin(), imports.end(), "  [cxxlib12.dll]  _Z7computeid");
  ASSERT_NE(it, imports.end()) << report;
  // The name may be the last line of the block, so the next position is checked before it is
  // dereferenced.
  ASSERT_NE(it + 1, imports.end());
  EXPECT_EQ(*(it + 1), std::string(18, ' ') + "compute(int, double)");
}

TEST(ExelensPe, TwoDescriptorsForOneDllListItOnce) {
  // Two import libraries naming the same DLL give two import descriptors.
  write_file(work_dir() / "dup_a.def", "LIBRARY dup.dll\nEXPORTS\n  dup_a\n");
  write_file(work_dir() / "dup_b.def", "LIBRARY dup.dll\nEXPORTS\n  dup_b\n");
  write_file(work_dir() / "dup.c",
             "int dup_a(void); int dup_b(void);\n"
             "int mainCRTStartup(void) { return dup_a() + dup_b(); }\n");
  // The commands use bare file names, so they depend on sh running in work_dir(), where the
  // sources were just written. The && chain stops at the first tool that fails.
  sh("llvm-dlltool -m i386:x86-64 -d dup_a.def -l dup_a.lib && "
     "llvm-dlltool -m i386:x86-64 -d dup_b.def -l dup_b.lib && "
     "clang -target x86_64-pc-windows-msvc -c -o dup.obj dup.c && "
     "lld-link /entry:mainCRTStartup /subsystem:console /nodefaultlib dup.obj dup_a.lib "
     "dup_b.lib /out:dup.exe");
  std::string report = report_of(work_dir() / "dup.exe");
  EXPECT_EQ(block(report, "== Dependencies ("), std::vector<std::string>{"  dup.dll"});
  // Merging applies to the dependency list only: both functions still count as imports.
  EXPECT_EQ(block_title(report, "== Imports ("), "== Imports (2) ==");
}

struct CoffSymbol {
  std::string name;
  std::string section;  // section number as llvm-readobj prints it
  std::string storage;
};

TEST(ExelensPe, CoffObjectsAgreeWithReadobjAndNm) {
  const std::vector<std::pair<std::string, std::string>> targets = {
      {"x86_64", "x86-64"}, {"i686", "x86 (32-bit)"}, {"aarch64", "AArch64 (ARM64)"}};
  prepare({"coff_x86_64", "coff_i686", "coff_aarch64"});
  for (const auto& [t, arch] : targets) {
    fs::path f = fixture("coff_" + t);
    SCOPED_TRACE(t);
    std::string report = report_of(f);
    EXPECT_NE(report.find("  Format:     COFF 32-bit, little-endian\n  Arch:       " + arch +
                          "\n  Entry:      0x0000000000000000\n"),
              std::string::npos);
    // Sections: names and raw sizes, in order.
    std::string readobj = sh("llvm-readobj --sections '" + f.string() + "'");
    std::vector<std::pair<std::string, std::uint64_t>> want;
    std::string name;
    for (const std::string& l : lines_of(readobj)) {
      std::string tl = trim(l);
      // readobj prints the name followed by its raw bytes in parentheses, so the text is cut at "
      // (". The name is held until the section's RawDataSize line completes the pair.
      if (tl.starts_with("Name: ")) name = tl.substr(6, tl.find(" (") - 6);
      if (tl.starts_with("RawDataSize: ")) want.emplace_back(name, std::stoull(tl.substr(13)));
    }
    std::vector<std::pair<std::string, std::uint64_t>> got;
    for (const ReportSection& s : report_sections(report))
      got.emplace_back(s.name, s.size);
    EXPECT_EQ(got, want);
    // Symbols: every name nm lists, except section and file symbols, with nm's letter class.
    std::set<std::string> nm_names;
    std::set<std::string> nm_undefined;
    for (const std::string& l : lines_of(sh("llvm-nm -p '" + f.string() + "'"))) {
      std::string n = l.substr(l.rfind(' ') + 1);
      // The class letter stands just before the space that precedes the name. In "00000000 T f",
      // 12 characters with a 1-character name, the index is 12 - 1 - 2 = 9, which is the T.
      // Counting from the end also works for undefined symbols, whose address column is blank.
      char letter = l[l.size() - n.size() - 2];
      if (n.starts_with(".") || n.starts_with("@feat") || letter == 'a') {
        continue;
      }
      nm_names.insert(n);
      if (letter == 'U') nm_undefined.insert(n);
    }
    std::set<std::string> ours;
    std::set<std::string> ours_undefined;
    for (const ReportSymbol& s : report_symbols(report)) {
      // Applies the same name filter as on the nm side; without it section symbols would make the
      // sets differ.
      if (s.name.starts_with(".") || s.name.starts_with("@feat")) continue;
      ours.insert(s.name);
      if (s.letter == 'U') ours_undefined.insert(s.name);
    }
    EXPECT_EQ(ours, nm_names);
    EXPECT_EQ(ours_undefined, nm_undefined);
    auto imports = block(report, "== Imports (");
    // 32-bit x86 prefixes C names with an underscore.
    std::string undefined = t == "i686" ? "  _undefined_fn" : "  undefined_fn";
    EXPECT_NE(std::find(imports.begin(), imports.end(), undefined), imports.end());
  }
}

TEST(ExelensPe, BigObjectCoff) {
  fs::path f = fixture("coff_bigobj");
  std::string data = read_file(f);
  // The length 4 is needed because the signature starts with zero bytes, and a string built from
  // the literal alone would be empty. A plain COFF file starts with its machine number instead, so
  // this stops the test from passing on the wrong format.
  ASSERT_EQ(data.substr(0, 4), std::string("\0\0\xff\xff", 4)) << "clang wrote a plain COFF";
  std::string report = report_bytes(data);
  EXPECT_NE(report.find("  Format:     COFF 32-bit, little-endian\n  Arch:       x86-64\n"),
            std::string::npos);
  std::string readobj = sh("llvm-readobj --file-headers '" + f.string() + "'");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(readobj, m, std::regex(R"(SectionCount: (\d+))")));
  EXPECT_EQ(block_title(report, "== Sections ("), "== Sections (" + std::string(m[1]) + ") ==");
  auto symbols = report_symbols(report);
  std::set<std::string> names;
  for (const auto& s : symbols)
    names.insert(s.name);
  EXPECT_TRUE(names.contains("f0"));
  EXPECT_TRUE(names.contains("f65999"));
  // The loop alone would pass if the symbol were absent; the check for "f65999" above rules that
  // out. The letter T means a global symbol in a code section, so its section number has to lead
  // to the right header.
  for (const auto& s : symbols) {
    if (s.name == "f65999") {
      EXPECT_EQ(s.letter, 'T');
    }
  }
}

// Takes the data by value, so the caller's fixture stays intact and can be patched again. The low
// byte goes first: 0x1F2 is stored as F2 01. Both at and at + 1 must lie inside the data.
std::string patch16(std::string data, std::size_t at, std::uint16_t value) {
  data[at] = static_cast<char>(value & 0xFF);
  data[at + 1] = static_cast<char>(value >> 8);
  return data;
}

TEST(ExelensPe, PatchedMachines) {
  std::string coff = read_file(fixture("coff_i686"));
  // A COFF object begins with its machine field, so offset 0 changes the architecture and nothing
  // else. The two values differ only in the byte order that the report derives from them.
  std::string ppc = report_bytes(patch16(coff, 0, 0x1F2));
  EXPECT_NE(ppc.find("  Format:     COFF 32-bit, big-endian\n  Arch:       PowerPC\n"),
            std::string::npos)
      << ppc.substr(0, 200);
  EXPECT_NE(report_bytes(patch16(coff, 0, 0x1F0))
                .find("  Format:     COFF 32-bit, little-endian\n  Arch:       PowerPC\n"),
            std::string::npos);
  std::string exe = read_file(fixture("pe_exe"));
  // Reads the low two bytes of the PE header offset, which is enough while the header starts below
  // 64 KiB. The casts to an unsigned byte stop values from 0x80 up from being sign-extended.
  std::uint32_t lfanew = static_cast<std::uint8_t>(exe[0x3C]) | static_cast<std::uint8_t>(exe[0x3D])
                                                                    << 8;
  // Adding 4 skips the "PE\0\0" signature to reach the machine field. The value known in a COFF
  // object is unknown in a PE image, yet the format stays 64-bit because that does not depend on
  // the machine.
  std::string pe_ppc = report_bytes(patch16(exe, lfanew + 4, 0x1F0));
  EXPECT_NE(pe_ppc.find("  Format:     PE 64-bit, little-endian\n  Arch:       unknown\n"),
            std::string::npos);
  std::string pe_arm64 = report_bytes(patch16(exe, lfanew + 4, 0xA641));
  EXPECT_NE(pe_arm64.find("  Arch:       AArch64 (ARM64)\n"), std::string::npos);
}

TEST(ExelensPe, DamagedImportTableFailsOnlyItsBlock) {
  std::string exe = read_file(fixture("pe_exe"));
  std::uint32_t lfanew = static_cast<std::uint8_t>(exe[0x3C]) | static_cast<std::uint8_t>(exe[0x3D])
                                                                    << 8;
  // The import directory entry of the PE32+ optional header: data directory 1.
  std::size_t dir = lfanew + 24 + 112 + 8;
  std::string bad = exe;
  // Overwrites the table's address, giving 0x7f7f7f7f, and leaves the size that follows it alone.
  // The failed block then has a title without a count, and the symbols block must still appear.
  for (int i = 0; i < 4; ++i)
    bad[dir + static_cast<std::size_t>(i)] = '\x7f';
  std::string report = report_bytes(bad);
  EXPECT_NE(report.find("== Imports ==\n  Error reading imports: "), std::string::npos) << report;
  EXPECT_NE(report.find("== Symbols (0) =="), std::string::npos);
}

// For binary data both strings must have the same length, or every offset behind the match would
// shift. The search resumes one byte after each match, so the replacement must not contain the
// searched text beyond its first byte, or the loop would not end.
std::string replace_all(std::string data, const std::string& from, const std::string& to) {
  for (std::size_t at = data.find(from); at != std::string::npos; at = data.find(from, at + 1)) {
    data.replace(at, from.size(), to);
  }
  return data;
}

// The literals are split after "\xff" because a hex escape takes in every hex digit that follows,
// and the "a" of "amed_fn" is one.
TEST(ExelensPe, NamesThatAreNotUtf8) {
  // An export name with a stray byte is shown with a replacement character.
  std::string dll = replace_all(read_file(fixture("pe_dll")), "named_fn",
                                "\xff"
                                "amed_fn");
  auto exports = block(report_bytes(dll), "== Exports (");
  EXPECT_NE(std::find(exports.begin(), exports.end(),
                      "  0x0000000180001000  \xEF\xBF\xBD"
                      "amed_fn"),
            exports.end());
  // An import library name that is not UTF-8 shows "<invalid>" and is no dependency.
  std::string exe = replace_all(read_file(fixture("pe_exe")), "extlib.dll",
                                "\xff"
                                "xtlib.dll");
  std::string report = report_bytes(exe);
  EXPECT_EQ(block(report, "== Dependencies ("), std::vector<std::string>{"  Second.DLL"});
  auto imports = block(report, "== Imports (");
  // The imports themselves are kept, by name and by ordinal, although their library is no longer
  // listed.
  EXPECT_NE(std::find(imports.begin(), imports.end(), "  [<invalid>]  ext_by_name"), imports.end());
  EXPECT_NE(std::find(imports.begin(), imports.end(), "  [<invalid>]  #5"), imports.end());
}

TEST(ExelensPe, ManySectionsAndManyImportsStayFast) {
  // 30,000 sections and 100,000 imports by ordinal: finding each table entry's section one
  // by one through every section header would take billions of steps (the test's time-out
  // catches that).
  const std::uint32_t sections = 30000;
  const std::uint32_t thunks = 100000;
  // Section i sits at 0x1000 * i, so the last one starts at 0x7530000. The import data goes there
  // so that a search from the first header has to pass all the others.
  const std::uint32_t last_va = 0x1000 * sections;
  // Two 20-byte descriptors, the 8-byte thunks with their zero terminator, and 8 bytes for
  // "big.dll" with its NUL: 40 + 800008 + 8 = 800056. The writes after the section headers must
  // keep this order and size.
  const std::uint32_t data_size = 40 + (thunks + 1) * 8 + 8;
  // The section headers start at 0x148, which is 0x40 + 4 for the signature + 20 for the file
  // header + 240 for the optional header. At 40 bytes each they end at 1200328, where the last
  // section's data begins.
  const std::uint32_t headers = 0x148 + 40 * sections;
  Bytes b(false);
  b.raw("MZ").pad_to(0x3C).u32(0x40).raw(std::string("PE\0\0", 4));
  b.u16(0x8664).u16(static_cast<std::uint16_t>(sections)).u32(0).u32(0).u32(0).u16(240).u16(0x22);
  b.u16(0x20B).pad_to(0x58 + 16).u32(0x1000).pad_to(0x58 + 24).u64(0x140000000);
  // Announces 16 data directories, leaves the export entry zero and points the import entry at the
  // two descriptors.
  b.pad_to(0x58 + 108).u32(16).u32(0).u32(0).u32(last_va).u32(40).pad_to(0x148);
  for (std::uint32_t i = 1; i <= sections; ++i) {
    // Only the last section has bytes in the file; the others have a virtual range and no raw
    // data, which keeps the image small.
    bool last = i == sections;
    b.text(".s", 8).u32(last ? data_size : 0x1000).u32(0x1000 * i);
    b.u32(last ? data_size : 0).u32(last ? headers : 0).u32(0).u32(0).u16(0).u16(0);
    b.u32(0x40000040);
  }
  // One descriptor, with the lookup table and the address table sharing the same thunks and the
  // library name placed behind them. The 20 zero bytes that follow end the descriptor list.
  b.u32(last_va + 40).u32(0).u32(0).u32(last_va + 40 + (thunks + 1) * 8).u32(last_va + 40);
  b.zeros(20);
  // Bit 63 marks an import by ordinal. The modulo keeps ordinals within 1 to 60000, so they fit 16
  // bits; the last 40000 thunks repeat earlier ones and must still be counted.
  for (std::uint32_t i = 0; i < thunks; ++i)
    b.u64((1ULL << 63) | (i % 60000 + 1));
  b.u64(0).raw("big.dll").u8(0);
  std::string report = report_bytes(b.str());
  EXPECT_EQ(block_title(report, "== Imports ("), "== Imports (100000) ==");
  EXPECT_EQ(block(report, "== Dependencies ("), std::vector<std::string>{"  big.dll"});
  EXPECT_EQ(block_title(report, "== Sections ("), "== Sections (30000) ==");
}

}  // namespace
}  // namespace exelens_test
