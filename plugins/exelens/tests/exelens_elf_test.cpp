// ELF reports against readelf and nm.

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>

#include "fixtures.hpp"
#include "report_parse.hpp"

namespace exelens_test {
namespace {

// One symbol row as readelf prints it; ndx is a section number or a word such as UND, ABS or COM.
struct ElfSym {
  std::uint64_t value;
  std::string type;
  std::string bind;
  std::string ndx;
  std::string name;
};

// The expected side of the comparison, filled by readelf() in the order the tool lists things,
// since the report is checked for order too.
struct ReadelfView {
  bool wide = false;
  bool big = false;
  std::uint64_t entry = 0;
  std::vector<ReportSection> sections;  // without index 0; kind left empty
  std::vector<std::string> needed;
  std::vector<ElfSym> symtab;  // from index 1
  std::vector<ElfSym> dynsym;  // from index 1
};

// Runs the tool once and sorts its lines by their look. Section lines are printed before the
// symbol tables, which matters: once `table` is set, lines with text go to the symbol branch and
// no longer reach the section pattern. -W keeps each record on one line.
ReadelfView readelf(const fs::path& file) {
  ReadelfView v;
  std::string out = sh("readelf -h -S -d -s --dyn-syms -W '" + file.string() + "'");
  // The groups are index, name, type, address, file offset and size; the name may be empty.
  // Static, so that the pattern is compiled once and not for each file.
  static const std::regex section_re(
      R"(^\s*\[\s*(\d+)\]\s+(\S*)\s+(\S+)\s+([0-9a-f]+)\s+([0-9a-f]+)\s+([0-9a-f]+)\s)");
  static const std::regex needed_re(R"(\(NEEDED\)\s+Shared library: \[(.*)\])");
  // The list that symbol rows are added to, or null outside the two tables of interest.
  std::vector<ElfSym>* table = nullptr;
  for (const std::string& l : lines_of(out)) {
    std::smatch m;
    if (l.find("Class:") != std::string::npos) {
      v.wide = l.find("ELF64") != std::string::npos;
    } else if (l.find("Data:") != std::string::npos && l.find("endian") != std::string::npos) {
      // The second test, for "endian", keeps other lines that happen to contain "Data:" out of
      // this branch.
      v.big = l.find("big endian") != std::string::npos;
    } else if (l.find("Entry point address:") != std::string::npos) {
      v.entry = std::stoull(trim(l.substr(l.find(':') + 1)), nullptr, 16);
    } else if (std::regex_search(l, m, needed_re)) {
      v.needed.push_back(m[1]);
    } else if (l.starts_with("Symbol table '.symtab'")) {
      table = &v.symtab;
    } else if (l.starts_with("Symbol table '.dynsym'")) {
      table = &v.dynsym;
    } else if (l.starts_with("Symbol table")) {
      // Rows of any other symbol table must not end up in the list used before it.
      table = nullptr;
    } else if (table && !l.empty()) {
      // "Num: Value Size Type Bind Vis [extra] Ndx Name", split by hand: std::regex is too
      // slow for the tens of thousands of lines of a large library.
      std::vector<std::string> f;
      std::size_t at = 0;
      // Takes seven fields at most and leaves the rest of the line to the name. `at` ends on the
      // space behind the last field taken.
      while (f.size() < 7 && at < l.size()) {
        std::size_t start = l.find_first_not_of(' ', at);
        if (start == std::string::npos) break;
        std::size_t end = l.find(' ', start);
        if (end == std::string::npos) end = l.size();
        f.push_back(l.substr(start, end - start));
        at = end;
        // The sixth field is the visibility. Its extra contains a space, so without this jump it
        // would be split into two fields and the section index would be read from the wrong place.
        if (f.size() == 6 && at < l.size() && l[at + 1] == '[') {
          at = l.find(']', at) + 1;  // visibility extras such as "[<localentry>: 8]"
        }
      }
      // Drops headings and short lines. The column heading "Num:" ends in a colon as a row number
      // does, so it needs its own test.
      if (f.size() < 7 || f[0].empty() || f[0].back() != ':' || f[0] == "Num:") continue;
      if (f[0] == "0:") continue;
      // One space parts the index from the name; a symbol without a name leaves nothing behind it
      // and gives an empty string.
      std::string name = at + 1 < l.size() ? l.substr(at + 1) : "";
      if (table == &v.dynsym) {
        // Dynamic names carry their version: "name@VERSION (2)".
        name = name.substr(0, name.find('@'));
      }
      // Fields 1, 3, 4 and 6 are value, type, binding and section index; the value is hexadecimal
      // without a prefix. Size and visibility are not compared.
      table->push_back({std::stoull(f[1], nullptr, 16), f[3], f[4], f[6], name});
    } else if (std::regex_search(l, m, section_re) && m[1] != "0") {
      v.sections.push_back(
          {m[2], std::stoull(m[4], nullptr, 16), std::stoull(m[6], nullptr, 16), ""});
    }
  }
  return v;
}

// Gives the letter the report should show for a readelf row. Undefined comes first, then the type,
// and only then the placement: a common object is 'D' and not 'C', and an absolute function is 'T'
// and not 'A'.
char letter_of(const ElfSym& s) {
  if (s.ndx == "UND") return 'U';
  if (s.type == "FUNC" || s.type == "IFUNC" || s.type == "TLS") return 'T';
  if (s.type == "OBJECT" || s.type == "COMMON") return 'D';
  if (s.ndx == "ABS") return 'A';
  if (s.ndx == "COM") return 'C';
  return '?';
}

// Raw name to demangled name, as nm prints them (only those that change).
std::map<std::string, std::string> nm_demangled(const fs::path& file, bool dynamic) {
  // Versions are left off so that the names match those cut at '@' in readelf().
  std::string flags = dynamic ? "-D --without-symbol-versions" : "";
  // -p keeps the order of the symbol table. The two runs differ only in -C, so line i of one
  // belongs to line i of the other.
  std::string args = " -p --format=just-symbols " + flags + " '" + file.string() + "'";
  auto raw = lines_of(sh("nm" + args));
  auto demangled = lines_of(sh("nm -C" + args));
  std::map<std::string, std::string> m;
  for (std::size_t i = 0; i < raw.size() && i < demangled.size(); ++i) {
    // Leaving unchanged names out makes a missing key mean that the report must show no demangled
    // form.
    if (raw[i] != demangled[i]) {
      m[raw[i]] = demangled[i];
    }
  }
  return m;
}

// Compares every block of the report of `file` with readelf, and the names with nm.
void expect_like_readelf(const fs::path& file, bool check_names = true) {
  SCOPED_TRACE(file.filename().string());
  std::string report = report_of(file);
  ReadelfView v = readelf(file);

  std::string format = std::string("  Format:     ELF ") + (v.wide ? "64-bit, " : "32-bit, ") +
                       (v.big ? "big-endian" : "little-endian");
  EXPECT_NE(report.find(format + "\n"), std::string::npos) << report.substr(0, 300);
  char entry[64];
  std::snprintf(entry, sizeof entry, "  Entry:      0x%016llx\n",
                static_cast<unsigned long long>(v.entry));
  EXPECT_NE(report.find(entry), std::string::npos);

  // Dependencies.
  std::vector<std::string> deps;
  for (const std::string& l : block(report, "== Dependencies (")) {
    // Removes the placeholder and the indent of two spaces, which leaves the bare library names
    // readelf prints.
    if (l != "  (none)") deps.push_back(l.substr(2));
  }
  EXPECT_EQ(deps, v.needed);

  // Sections, in order, by name, address and size.
  auto sections = report_sections(report);
  // An ASSERT, because the loop below indexes both lists by the same i and would run past the
  // shorter one.
  ASSERT_EQ(sections.size(), v.sections.size());
  for (std::size_t i = 0; i < sections.size(); ++i) {
    EXPECT_EQ(sections[i].name, v.sections[i].name) << i;
    EXPECT_EQ(sections[i].address, v.sections[i].address) << v.sections[i].name;
    EXPECT_EQ(sections[i].size, v.sections[i].size) << v.sections[i].name;
  }

  // Symbols: the static table without section and file symbols.
  auto symbols = report_symbols(report);
  std::vector<ElfSym> expected;
  for (const ElfSym& s : v.symtab) {
    if (s.type != "SECTION" && s.type != "FILE") expected.push_back(s);
  }
  // The count in the title and the number of parsed lines are checked apart, so a wrong title is
  // noticed even when the lines are right.
  EXPECT_EQ(block_title(report, "== Symbols ("),
            "== Symbols (" + std::to_string(expected.size()) + ") ==");
  ASSERT_EQ(symbols.size(), expected.size());
  auto names = check_names ? nm_demangled(file, false) : std::map<std::string, std::string>{};
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    const ElfSym& e = expected[i];
    EXPECT_EQ(symbols[i].name, e.name);
    EXPECT_EQ(symbols[i].letter, letter_of(e)) << e.name;
    // For a common symbol the value column holds the alignment, not an address, so the report is
    // expected to show 0.
    EXPECT_EQ(symbols[i].address, e.ndx == "COM" ? 0 : e.value) << e.name;
    if (check_names) {
      auto it = names.find(e.name);
      if (it != names.end()) {
        EXPECT_EQ(symbols[i].demangled, it->second) << e.name;
      } else {
        // Also catches a report that demangles a name nm leaves as it is.
        EXPECT_EQ(symbols[i].demangled, std::nullopt) << e.name;
      }
    }
  }

  // Exports and imports from the dynamic symbol table.
  std::vector<std::string> want_exports;
  std::vector<std::string> want_imports;
  for (const ElfSym& s : v.dynsym) {
    if (s.ndx == "UND") {
      want_imports.push_back(s.name);
      continue;
    }
    // Local symbols cannot be linked against from outside, and common ones have no address yet, so
    // neither is expected as an export.
    if (s.bind == "LOCAL" || s.ndx == "COM") continue;
    char buf[64];
    // The form of the target depends on what the value means: an offset into the thread-local
    // block for TLS, the address of the function that picks the implementation for IFUNC,
    // otherwise an absolute value or an address of 16 digits.
    if (s.type == "TLS") {
      std::snprintf(buf, sizeof buf, "tls+0x%llx", static_cast<unsigned long long>(s.value));
    } else if (s.type == "IFUNC") {
      std::snprintf(buf, sizeof buf, "resolver 0x%llx", static_cast<unsigned long long>(s.value));
    } else if (s.type == "NOTYPE" || s.type == "OBJECT" || s.type == "FUNC") {
      if (s.ndx == "ABS") {
        std::snprintf(buf, sizeof buf, "abs 0x%llx", static_cast<unsigned long long>(s.value));
      } else {
        std::snprintf(buf, sizeof buf, "0x%016llx", static_cast<unsigned long long>(s.value));
      }
    } else {
      continue;
    }
    want_exports.push_back(std::string(buf) + " " + s.name);
  }
  std::vector<std::string> got_exports;
  auto dyn_names = check_names ? nm_demangled(file, true) : std::map<std::string, std::string>{};
  for (const ReportExport& e : report_exports(report)) {
    got_exports.push_back(e.target + " " + e.name);
    if (check_names) {
      auto it = dyn_names.find(e.name);
      // Comparing optionals tests both cases at once: the text where nm changes the name, and no
      // text where it does not.
      EXPECT_EQ(e.demangled,
                it == dyn_names.end() ? std::nullopt : std::optional<std::string>(it->second))
          << e.name;
    }
  }
  EXPECT_EQ(got_exports, want_exports);
  std::vector<std::string> got_import_lines = block(report, "== Imports (");
  std::vector<std::string> want_import_lines;
  for (const std::string& n : want_imports) {
    want_import_lines.push_back("  " + n);
    if (check_names) {
      // An import takes one line, or two when it demangles, with the demangled text right below
      // the raw name.
      if (auto it = dyn_names.find(n); it != dyn_names.end()) {
        want_import_lines.push_back("  " + it->second);
      }
    }
  }
  // An empty block still prints a placeholder line, which the expected list needs as well.
  if (want_import_lines.empty()) want_import_lines.push_back("  (none)");
  if (check_names) {
    EXPECT_EQ(got_import_lines, want_import_lines);
  } else {
    // Without nm's names the extra demangled lines cannot be foretold, so only the count in the
    // title is compared.
    EXPECT_EQ(block_title(report, "== Imports ("),
              "== Imports (" + std::to_string(want_imports.size()) + ") ==");
  }
}

TEST(ExelensElf, GccFixturesAgreeWithReadelfAndNm) {
  prepare({"elf_exe", "elf_pie", "elf_so", "elf_obj", "elf_stripped"});
  for (const char* name : {"elf_exe", "elf_pie", "elf_so", "elf_obj", "elf_stripped"}) {
    expect_like_readelf(fixture(name));
  }
}

// Each pair is a target and the Arch text expected for it. The list mixes 32- and 64-bit targets
// and both byte orders, with powerpc64, s390x and mips as the big-endian ones.
TEST(ExelensElf, CrossTargetObjectsAgreeWithReadelf) {
  const std::vector<std::pair<std::string, std::string>> targets = {
      {"aarch64-linux-gnu", "AArch64 (ARM64)"},
      {"riscv64-linux-gnu", "RISC-V"},
      {"powerpc64-linux-gnu", "PowerPC"},
      {"s390x-linux-gnu", "s390x"},
      {"mips-linux-gnu", "MIPS"},
      {"armv7-linux-gnueabihf", "ARM (32-bit)"},
      {"i686-linux-gnu", "x86 (32-bit)"},
      {"x86_64-linux-gnux32", "x86-64"}};
  std::vector<std::string> names;
  for (const auto& [t, arch] : targets)
    names.push_back("cross_" + t);
  prepare(names);
  for (const auto& [t, arch] : targets) {
    fs::path f = fixture("cross_" + t);
    expect_like_readelf(f);
    EXPECT_NE(report_of(f).find("  Arch:       " + arch + "\n"), std::string::npos) << t;
  }
  // x32: a 32-bit file for the x86-64 machine.
  std::string x32 = report_of(fixture("cross_x86_64-linux-gnux32"));
  // The two lines are matched as one string, which ties the 32-bit format to the x86-64 machine in
  // the same report.
  EXPECT_NE(x32.find("  Format:     ELF 32-bit, little-endian\n  Arch:       x86-64\n"),
            std::string::npos);
}

TEST(ExelensElf, SystemBinariesAgreeWithReadelf) {
  // The machine's own programs and libraries, where present.
  for (const char* path :
       {"/bin/ls", "/lib/x86_64-linux-gnu/libc.so.6", "/usr/lib/x86_64-linux-gnu/libstdc++.so.6"}) {
    // Resolves symbolic links first, so a failure trace names the real file. A path that does not
    // exist is passed over without a skip mark.
    if (fs::exists(path)) expect_like_readelf(fs::canonical(path));
  }
}

TEST(ExelensElf, LibLlvmExportsAgreeWithReadelf) {
  fs::path llvm = "/usr/lib/x86_64-linux-gnu/libLLVM-14.so.1";
  if (!fs::exists(llvm)) GTEST_SKIP() << "libLLVM is not installed";
  expect_like_readelf(fs::canonical(llvm));
}

// Expected values are written out by hand here, so a mistake shared by letter_of() and the reader
// would still show.
TEST(ExelensElf, FieldRulesOnGccObject) {
  std::string report = report_of(fixture("elf_obj"));
  // An object file has no dynamic section, so no dependencies.
  EXPECT_EQ(block(report, "== Dependencies ("), std::vector<std::string>{"  (none)"});
  EXPECT_EQ(block_title(report, "== Dependencies ("), "== Dependencies (0) ==");
  // emplace keeps the first symbol of a name; a later one with the same name is ignored. at()
  // throws for a missing name, which fails the test.
  std::map<std::string, ReportSymbol> by_name;
  for (const ReportSymbol& s : report_symbols(report))
    by_name.emplace(s.name, s);
  EXPECT_EQ(by_name.at("tls_var").letter, 'T');
  EXPECT_EQ(by_name.at("ifunc_fn").letter, 'T');
  EXPECT_EQ(by_name.at("undefined_fn").letter, 'U');
  EXPECT_EQ(by_name.at("abs_sym").letter, 'A');
  EXPECT_EQ(by_name.at("abs_sym").address, 0x1234u);
  EXPECT_EQ(by_name.at("counter").letter, 'D');
  // A common symbol is an object: its kind (data) is tested before its placement.
  EXPECT_EQ(by_name.at("common_var").letter, 'D');
  EXPECT_EQ(by_name.at("common_var").address, 0u);
  std::map<std::string, std::string> kinds;
  for (const ReportSection& s : report_sections(report))
    kinds[s.name] = s.kind;
  EXPECT_EQ(kinds.at(".text"), "code");
  EXPECT_EQ(kinds.at(".data"), "data");
  EXPECT_EQ(kinds.at(".bss"), "bss");
  EXPECT_EQ(kinds.at(".tdata"), "tls");
  EXPECT_EQ(kinds.at(".comment"), "strings");
  EXPECT_EQ(kinds.at(".symtab"), "metadata");
  EXPECT_EQ(kinds.at(".note.GNU-stack"), "other");
}

TEST(ExelensElf, SharedLibraryTargetsAndKinds) {
  prepare({"elf_so"});
  sh("g++ -g -O1 -shared -fPIC -o elf_so_debug.so lib.cc");
  std::string report = report_of(work_dir() / "elf_so_debug.so");
  std::map<std::string, std::string> kinds;
  for (const ReportSection& s : report_sections(report))
    kinds[s.name] = s.kind;
  // GCC marks .debug_str and .comment as mergeable strings but not .debug_info, hence the
  // different kinds.
  EXPECT_EQ(kinds.at(".debug_info"), "other");
  EXPECT_EQ(kinds.at(".debug_str"), "strings");
  EXPECT_EQ(kinds.at(".comment"), "strings");
  EXPECT_EQ(kinds.at(".dynamic"), "metadata");
  std::map<std::string, std::string> targets;
  for (const ReportExport& e : report_exports(report_of(fixture("elf_so")))) {
    targets[e.name] = e.target;
  }
  EXPECT_TRUE(targets.at("lib_tls").starts_with("tls+0x"));
  EXPECT_TRUE(targets.at("lib_ifunc").starts_with("resolver 0x"));
  EXPECT_EQ(targets.at("lib_abs"), "abs 0x4242");
  // The length of a plain address: "0x" and 16 digits, with none of the prefixes checked above.
  EXPECT_EQ(targets.at("exported_c").size(), 18u);
}

TEST(ExelensElf, StrippedExecutableHasNoSymbols) {
  std::string report = report_of(fixture("elf_stripped"));
  // A file without symbols still gets the block and its title, with a placeholder of its own in
  // place of "(none)".
  EXPECT_EQ(block_title(report, "== Symbols ("), "== Symbols (0) ==");
  EXPECT_EQ(block(report, "== Symbols ("),
            std::vector<std::string>{"  (none \xE2\x80\x94 binary may be stripped)"});
}

TEST(ExelensElf, ArchiveIsRefused) {
  // Compares the whole output, so nothing else may be printed beside the error.
  EXPECT_EQ(report_of(fixture("elf_archive")),
            "Failed to parse executable: Unsupported file format\n");
}

// A copy of a real file with header bytes changed.
std::string patched(const fs::path& file, std::vector<std::pair<std::size_t, std::uint8_t>> bytes) {
  // Changes a copy in memory and leaves the fixture alone. Each offset must lie inside the file,
  // as bytes are written by index.
  std::string data = read_file(file);
  for (auto [at, value] : bytes)
    data[at] = static_cast<char>(value);
  return data;
}

// Returns the text behind the seven characters "  Arch:", or an empty string when the report has
// no such line, as for a refused file.
std::string arch_line(const std::string& report) {
  for (const std::string& l : lines_of(report)) {
    if (l.starts_with("  Arch:")) return trim(l.substr(7));
  }
  return {};
}

// Bytes 18 and 19 hold the machine number, low byte first in the little-endian files: 258 is
// 0x0102 and is written as 2, 1. Some numbers are tried in both classes because the answer depends
// on both: 183 is AArch64 in a 64-bit file and unknown in a 32-bit one.
TEST(ExelensElf, ArchitectureTableOnPatchedCopies) {
  fs::path obj64 = fixture("elf_obj");                // class 2, little-endian
  fs::path obj32 = fixture("cross_i686-linux-gnu");   // class 1, little-endian
  fs::path mips32 = fixture("cross_mips-linux-gnu");  // class 1, big-endian
  // Each patch entry is a file offset and its new byte; an empty list tests the file as it is.
  struct Case {
    fs::path file;
    std::vector<std::pair<std::size_t, std::uint8_t>> patch;
    std::string arch;
  };
  const std::vector<Case> cases = {
      {obj64, {{18, 258 & 0xFF}, {19, 258 >> 8}}, "LoongArch64"},
      {obj32, {{18, 258 & 0xFF}, {19, 258 >> 8}}, "unknown"},
      {obj32, {{18, 183}, {19, 0}}, "unknown"},
      {obj64, {{18, 183}, {19, 0}}, "AArch64 (ARM64)"},
      {obj32, {{18, 22}, {19, 0}}, "unknown"},
      {obj64, {{18, 22}, {19, 0}}, "s390x"},
      {obj64, {{18, 21}, {19, 0}}, "PowerPC"},
      {obj32, {{18, 20}, {19, 0}}, "PowerPC"},
      {obj32, {{18, 243}, {19, 0}}, "RISC-V"},
      {obj32, {{18, 62}, {19, 0}}, "x86-64"},
      {obj64, {{18, 99}, {19, 0}}, "unknown"},
      {mips32, {}, "MIPS"},
      // A 32-bit MIPS file with the n32 flag (0x20 in e_flags, big-endian at byte 36).
      {mips32, {{39, 0x20}}, "unknown"},
  };
  for (const Case& c : cases) {
    std::string report = report_bytes(patched(c.file, c.patch));
    EXPECT_EQ(arch_line(report), c.arch) << c.file << " " << c.patch.size();
  }
}

}  // namespace
}  // namespace exelens_test
