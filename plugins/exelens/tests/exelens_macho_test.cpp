// Mach-O reports against llvm-objdump, and hand-made files for what no tool here writes.

#include <gtest/gtest.h>

#include <regex>

#include "byte_builder.hpp"
#include "fixtures.hpp"
#include "report_parse.hpp"

namespace exelens_test {
namespace {

// `what` is the option that picks the listing. The callers parse the printed layout, so a
// different release of the tool may need other patterns there.
std::string objdump_macho(const fs::path& f, const std::string& what) {
  return sh("llvm-objdump-14 --macho " + what + " '" + f.string() + "'");
}

// Holds a linked program and its library against separate listings of the tool for each CPU, then
// checks a few things on one of the two alone.
TEST(ExelensMachO, LinkedFilesAgreeWithLlvmObjdump) {
  prepare({"macho_x86_64", "macho_arm64"});
  for (const char* arch : {"x86_64", "arm64"}) {
    SCOPED_TRACE(arch);
    fs::path prog = fixture(std::string("macho_") + arch);
    fs::path dylib = work_dir() / (std::string("macho_") + arch + "_libmy.dylib");
    for (const fs::path& f : {prog, dylib}) {
      SCOPED_TRACE(f.filename().string());
      std::string report = report_of(f);
      // Dependencies: every library path llvm-objdump lists, in order.
      std::vector<std::string> want;
      for (const std::string& l : lines_of(objdump_macho(f, "--dylibs-used"))) {
        // A library's own install name comes first there; it is no dependency.
        if (l.starts_with("\t") && l.find("@rpath/libmy.dylib") == std::string::npos) {
          // Takes the path between the tab and " (": in "\t/a.dylib (compatibility", " (" is at 9,
          // so the 8 characters from index 1 are kept.
          want.push_back("  " + l.substr(1, l.find(" (") - 1));
        }
      }
      if (want.empty()) want.push_back("  (none)");
      EXPECT_EQ(block(report, "== Dependencies ("), want);
      // Exports: the trie's names and addresses.
      std::vector<std::pair<std::string, std::uint64_t>> trie;
      // Takes only lines that begin with an address, which leaves headings out; two spaces part
      // the address from the name.
      static const std::regex trie_re(R"(^0x([0-9A-F]+)  (\S+))");
      for (const std::string& l : lines_of(objdump_macho(f, "--exports-trie"))) {
        std::smatch m;
        if (std::regex_search(l, m, trie_re))
          trie.emplace_back(m[2], std::stoull(m[1], nullptr, 16));
      }
      std::vector<std::pair<std::string, std::uint64_t>> ours;
      for (const ReportExport& e : report_exports(report)) {
        // Both sides are compared as numbers, so the "abs " mark is dropped. A re-export has no
        // address and would make stoull throw, so these fixtures must not contain one.
        std::string t = e.target.starts_with("abs ") ? e.target.substr(4) : e.target;
        ours.emplace_back(e.name, std::stoull(t, nullptr, 16));
      }
      EXPECT_EQ(ours, trie);
      // Sections: names, addresses and sizes from the load commands.
      std::vector<std::string> want_sections;
      std::string name;
      std::uint64_t addr = 0;
      for (const std::string& l : lines_of(objdump_macho(f, "--private-headers"))) {
        std::string t = trim(l);
        if (t.starts_with("sectname ")) name = t.substr(9);
        if (t.starts_with("addr ")) addr = std::stoull(t.substr(5), nullptr, 16);
        // sectname, addr and size come in this order for each section. Clearing the name after the
        // size makes later "size" lines, which belong to no section, have no effect.
        if (t.starts_with("size ") && !name.empty()) {
          want_sections.push_back(name + " " + std::to_string(addr) + " " +
                                  std::to_string(std::stoull(t.substr(5), nullptr, 16)));
          name.clear();
        }
      }
      std::vector<std::string> got_sections;
      for (const ReportSection& s : report_sections(report)) {
        got_sections.push_back(s.name + " " + std::to_string(s.address) + " " +
                               std::to_string(s.size));
      }
      EXPECT_EQ(got_sections, want_sections);
    }
    std::string report = report_of(prog);
    // LC_MAIN's entry offset as stored.
    std::smatch m;
    // Kept in a variable because the match results point into this string and are read further
    // down.
    std::string headers = objdump_macho(prog, "--private-headers");
    ASSERT_TRUE(std::regex_search(headers, m, std::regex(R"(entryoff (\d+))")));
    char entry[64];
    std::snprintf(entry, sizeof entry, "  Entry:      0x%016llx\n", std::stoull(m[1]));
    EXPECT_NE(report.find(entry), std::string::npos);
    // The weakly linked library is a dependency.
    auto deps = block(report, "== Dependencies (");
    EXPECT_NE(std::find(deps.begin(), deps.end(), "  @rpath/libweak.dylib"), deps.end());
    // C++ names with Mach-O's extra underscore demangle.
    std::string lib_report = report_of(dylib);
    // The demangled name stands under the raw one: two spaces, an address of 18 characters and two
    // more spaces make 22.
    EXPECT_NE(lib_report.find("  __ZN2ns6lib_fnEi\n" + std::string(22, ' ') + "ns::lib_fn(int)\n"),
              std::string::npos)
        << lib_report;
  }
}

TEST(ExelensMachO, ObjectsAndUniversalFiles) {
  for (const char* triple : {"x86_64-apple-macos11", "arm64-apple-macos11"}) {
    // One function, one initialised variable and one call to an undefined function are enough to
    // give the letters T, D and U.
    write_file(work_dir() / "mo.c",
               "int g = 3; extern int ext(int); int f(int x) { return ext(x) + g; }\n");
    sh(std::string("clang -target ") + triple + " -c -o mo.o mo.c");
    std::string report = report_of(work_dir() / "mo.o");
    EXPECT_NE(report.find("  Format:     Mach-O 64-bit, little-endian\n"), std::string::npos);
    EXPECT_EQ(block(report, "== Imports ("), std::vector<std::string>{"  _ext"});
    auto symbols = report_symbols(report);
    std::map<std::string, char> letters;
    for (const auto& s : symbols)
      letters[s.name] = s.letter;
    EXPECT_EQ(letters.at("_f"), 'T');
    EXPECT_EQ(letters.at("_g"), 'D');
    EXPECT_EQ(letters.at("_ext"), 'U');
  }
  // A universal file is refused as a whole; no architecture inside it is picked.
  EXPECT_EQ(report_of(fixture("macho_fat")),
            "Failed to parse executable: Unsupported file format\n");
}

// A hand-made Mach-O file: header, the given load commands, and `tail` at file offset 0x1000.
std::string macho(bool big, bool wide, std::uint32_t cpu, const std::vector<std::string>& cmds,
                  const std::string& tail = {}) {
  Bytes b(big);
  // The header stores the total size of the commands, so it has to be summed before anything is
  // written.
  std::size_t size = 0;
  for (const auto& c : cmds)
    size += c.size();
  // Magic, CPU, subtype and file type 2 (an executable), followed by the count and size of the
  // commands and the flags. The 64-bit header has one more reserved word.
  b.u32(wide ? 0xFEEDFACF : 0xFEEDFACE).u32(cpu).u32(0).u32(2);
  b.u32(static_cast<std::uint32_t>(cmds.size())).u32(static_cast<std::uint32_t>(size)).u32(0);
  if (wide) b.u32(0);
  for (const auto& c : cmds)
    b.raw(c);
  // pad_to does not cut, so header and commands must fit in 0x1000 bytes; otherwise the tail would
  // move away from the offsets that the callers write into their commands.
  b.pad_to(0x1000);
  b.raw(tail);
  // Adds 16 zero bytes, so the tail does not end exactly at the end of the file.
  b.pad_to(0x1000 + tail.size() + 16);
  return b.str();
}

// Builds a segment command with its section headers; each tuple is section name, address, size and
// flags. The command size covers both parts: a 32-bit segment with two sections takes 56 + 2 * 68
// = 192 bytes.
std::string segment(
    bool big, bool wide, std::string_view name, std::uint64_t vmaddr,
    std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t, std::uint32_t>> sections =
        {}) {
  Bytes b(big);
  const std::size_t seg = wide ? 72 : 56;
  const std::size_t sect = wide ? 80 : 68;
  b.u32(wide ? 0x19 : 0x1).u32(static_cast<std::uint32_t>(seg + sect * sections.size()));
  b.text(name, 16);
  if (wide) {
    // Address, a fixed size of 0x1000 in memory, then file offset and file size, both 0 as no
    // section data is stored.
    b.u64(vmaddr).u64(0x1000).u64(0).u64(0);
  } else {
    b.u32(static_cast<std::uint32_t>(vmaddr)).u32(0x1000).u32(0).u32(0);
  }
  // Maximum and initial protection, number of sections, and flags.
  b.u32(7).u32(5).u32(static_cast<std::uint32_t>(sections.size())).u32(0);
  for (const auto& [sname, addr, size, flags] : sections) {
    b.text(sname, 16).text(name, 16);
    if (wide) {
      b.u64(addr).u64(size);
    } else {
      b.u32(static_cast<std::uint32_t>(addr)).u32(static_cast<std::uint32_t>(size));
    }
    // The flags are the fifth of these seven words, after file offset, alignment and the two
    // relocation fields; the 64-bit form ends with one more reserved word.
    b.u32(0).u32(0).u32(0).u32(0).u32(flags).u32(0).u32(0);
    if (wide) b.u32(0);
  }
  return b.str();
}

// The path starts at byte 24, which is also stored as its offset. The size counts the ending NUL
// and is rounded up to a multiple of 8: "/usr/lib/libc.dylib" has 19 characters, so 24 + 19 + 1 =
// 44 becomes 48.
std::string dylib_command(bool big, std::uint32_t cmd, std::string_view path) {
  Bytes b(big);
  std::size_t size = (24 + path.size() + 1 + 7) / 8 * 8;
  b.u32(cmd).u32(static_cast<std::uint32_t>(size)).u32(24).u32(0).u32(0).u32(0).raw(path);
  b.pad_to(size);
  return b.str();
}

// Builds a thread command that is zero except for its number, its size and the program counter at
// pc_at. The words that describe the register state stay 0 too, so the tests expect the counter to
// be found from the CPU type.
std::string thread_command(bool big, std::uint32_t size, std::size_t pc_at, std::uint64_t pc,
                           bool pc64) {
  Bytes b(big);
  b.u32(5).u32(size);
  b.pad_to(pc_at);
  if (pc64) {
    b.u64(pc);
  } else {
    b.u32(static_cast<std::uint32_t>(pc));
  }
  b.pad_to(size);
  std::string s = b.str();
  // pad_to only grows, so this is what cuts the counter off when the test asks for a size that
  // ends before it.
  s.resize(size);
  return s;
}

std::string entry_of(const std::string& report) {
  for (const std::string& l : lines_of(report)) {
    if (l.starts_with("  Entry:")) return trim(l.substr(8));
  }
  return {};
}

TEST(ExelensMachO, UnixThreadEntryForEachCpu) {
  struct Case {
    std::uint32_t cpu;
    bool wide;
    std::size_t pc_at;
    bool pc64;
    std::string arch;
  };
  // Each offset is 16 bytes of command header plus the registers stored before the counter: on
  // 32-bit ARM 15 registers of 4 bytes, so 16 + 60 = 76; on x86-64 16 registers of 8 bytes, so 16
  // + 128 = 144.
  const std::vector<Case> cases = {{7, false, 56, false, "x86 (32-bit)"},
                                   {12, false, 76, false, "ARM (32-bit)"},
                                   {0x01000007, true, 144, true, "x86-64"},
                                   {0x0100000C, true, 272, true, "AArch64 (ARM64)"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arch);
    // The smallest command that still holds the counter whole.
    std::uint32_t size = static_cast<std::uint32_t>(c.pc_at + (c.pc64 ? 8 : 4));
    std::string report = report_bytes(
        macho(false, c.wide, c.cpu, {thread_command(false, size, c.pc_at, 0x1234abcd, c.pc64)}));
    EXPECT_EQ(entry_of(report), "0x000000001234abcd") << report;
    EXPECT_NE(report.find("  Arch:       " + c.arch + "\n"), std::string::npos);
    // A command one byte too short to hold the counter is passed over.
    std::string shorter = report_bytes(
        macho(false, c.wide, c.cpu,
              {thread_command(false, (size - 1) / 4 * 4, c.pc_at, 0x1234abcd, c.pc64)}));
    // The size is rounded down to a multiple of 4, so 60 becomes 56 and 152 becomes 148. The
    // command is then ignored without an error and the entry stays 0.
    EXPECT_EQ(entry_of(shorter), "0x0000000000000000");
  }
  // Another CPU: passed over, and a later LC_MAIN gives the entry.
  Bytes main_cmd(false);
  // LC_MAIN: its number, a size of 24, the entry offset and a stack size of 0.
  main_cmd.u32(0x80000028).u32(24).u64(0x4321).u64(0);
  std::string report = report_bytes(
      macho(false, true, 18, {thread_command(false, 300, 272, 0x99, true), main_cmd.str()}));
  EXPECT_EQ(entry_of(report), "0x0000000000004321");
}

TEST(ExelensMachO, BigEndianFile) {
  const std::uint32_t S_ATTR_PURE_INSTRUCTIONS = 0x80000000;
  std::string text = segment(
      true, false, "__TEXT", 0x1000,
      {{"__text", 0x1100, 0x40, S_ATTR_PURE_INSTRUCTIONS}, {"__cstring", 0x1140, 0x10, 0x2}});
  std::string data = segment(true, false, "__DATA", 0x2000,
                             {{"__data", 0x2000, 0x8, 0}, {"__bss", 0x2008, 0x20, 0x1}});
  // A symbol table with a defined function, a data symbol and an undefined one.
  Bytes symtab(true);
  // The three symbols take 12 bytes each, so the strings begin 36 bytes into the tail.
  symtab.u32(2).u32(24).u32(0x1000).u32(3).u32(0x1000 + 36).u32(32);
  Bytes tail(true);
  // Each record starts with the offset of its name in the string table: "_main" is at 1, after the
  // leading NUL, "_value" at 7 and "_printf" at 14.
  tail.u32(1).u8(0x0F).u8(1).u16(0).u32(0x1100);  // _main, N_SECT|N_EXT in section 1
  // Sections are numbered from 1 across all segments, so __data, the first section of the second
  // segment, is 3.
  tail.u32(7).u8(0x0F).u8(3).u16(0).u32(0x2000);  // _value in __data
  tail.u32(14).u8(0x01).u8(0).u16(0).u32(0);      // _printf, undefined
  // The length 22 has to be given, as the text starts with a NUL and would otherwise be read as
  // empty.
  tail.raw(std::string("\0_main\0_value\0_printf\0", 22)).pad_to(36 + 32);
  std::string file = macho(
      true, false, 18, {text, data, symtab.str(), dylib_command(true, 0xC, "/usr/lib/libc.dylib")},
      tail.str());
  std::string report = report_bytes(file);
  EXPECT_NE(report.find("  Format:     Mach-O 32-bit, big-endian\n  Arch:       PowerPC\n"),
            std::string::npos)
      << report;
  EXPECT_EQ(block(report, "== Dependencies ("), std::vector<std::string>{"  /usr/lib/libc.dylib"});
  auto sections = report_sections(report);
  ASSERT_EQ(sections.size(), 4u);
  // The kinds match the flags given above: pure instructions, type 2 for C strings, 0 for plain
  // data and type 1 for zero-fill.
  EXPECT_EQ(sections[0].kind, "code");
  EXPECT_EQ(sections[1].kind, "strings");
  EXPECT_EQ(sections[2].kind, "data");
  EXPECT_EQ(sections[3].kind, "bss");
  EXPECT_EQ(sections[3].size, 0x20u);
  EXPECT_EQ(
      block(report, "== Symbols ("),
      (std::vector<std::string>{"  T  0x0000000000001100  _main", "  D  0x0000000000002000  _value",
                                "  U  0x0000000000000000  _printf"}));
  EXPECT_EQ(block(report, "== Imports ("), std::vector<std::string>{"  _printf"});
}

// A 64-bit file whose export trie sits at 0x1000.
std::string with_trie(const std::string& trie, bool linkedit = true, bool short_info = false) {
  Bytes info(false);
  // The export offset and size are the last two words of the 48-byte command. The short form ends
  // at byte 40, right before them.
  if (short_info) {
    info.u32(0x80000022).u32(40).zeros(32);
  } else {
    info.u32(0x80000022).u32(48).zeros(32).u32(0x1000).u32(static_cast<std::uint32_t>(trie.size()));
  }
  // __TEXT gives the base that is added to the trie's offsets. The order of the library commands
  // matters as well: re-exports name a library by its position, so libfoo is 1 and libbar is 2.
  std::vector<std::string> cmds = {segment(false, true, "__TEXT", 0x100000000),
                                   dylib_command(false, 0xC, "/usr/lib/libfoo.dylib"),
                                   dylib_command(false, 0x8000001F, "/usr/lib/libbar.dylib"),
                                   info.str()};
  if (linkedit) cmds.push_back(segment(false, true, "__LINKEDIT", 0x100002000));
  return macho(false, true, 0x01000007, cmds, trie);
}

TEST(ExelensMachO, ExportTrieEntryKinds) {
  // root -> "_a" (regular 0x10), "_r" (re-export of _orig from library 2), "_s" (re-export of
  // itself from library 1), "_x" (stub 0x20, resolver 0x30), "_abs" (absolute 0x999),
  // "_t" (thread-local 0x40).
  std::string trie;
  // The root has no terminal data (0) and six children. Each child is a label, its NUL and a
  // one-byte node offset, which stays 0 until node() fills it in.
  trie += std::string("\x00\x06", 2);
  trie += std::string("_a\0\x00", 4);
  trie += std::string("_r\0\x00", 4);
  trie += std::string("_s\0\x00", 4);
  trie += std::string("_x\0\x00", 4);
  trie += std::string("_abs\0\x00", 6);
  trie += std::string("_t\0\x00", 4);
  std::vector<std::size_t> child_at;
  for (std::size_t i = 2; i < trie.size(); ++i) {
    // A zero after a non-zero byte ends a label, and the next byte is the offset slot. For "_a"
    // the NUL is at 4 and the slot at 5; the zero in the slot is not taken, as the byte before it
    // is zero.
    if (trie[i] == '\0' && trie[i - 1] != '\0') child_at.push_back(i + 1);
  }
  ASSERT_EQ(child_at.size(), 6u);
  // Puts child k at the end of the trie and stores that position in its slot. Offsets and sizes
  // are variable-length numbers, so one byte serves only while they stay below 128, as they do
  // here. The final 0 means no children.
  auto node = [&](std::size_t k, const std::string& terminal) {
    trie[child_at[k]] = static_cast<char>(trie.size());
    trie += static_cast<char>(terminal.size());
    trie += terminal;
    trie += '\0';
  };
  node(0, std::string("\x00\x10", 2));
  node(1, std::string("\x08\x02_orig\0", 8));
  // An empty name after the library number means the symbol keeps its own name, so "_s" is
  // expected twice in the report line.
  node(2, std::string("\x08\x01\0", 3));
  node(3, std::string("\x10\x20\x30", 3));
  // Seven bits a byte, lowest first: 0x19 + (0x13 << 7) = 0x999. An absolute value is shown
  // without the segment base.
  node(4, std::string("\x02\x99\x13", 3));
  node(5, std::string("\x01\x40", 2));
  std::string report = report_bytes(with_trie(trie));
  EXPECT_EQ(block(report, "== Exports ("),
            (std::vector<std::string>{
                "  0x0000000100000010  _a", "  reexport [/usr/lib/libbar.dylib] _orig  _r",
                "  reexport [/usr/lib/libfoo.dylib] _s  _s", "  0x0000000100000020  _x",
                "           abs 0x999  _abs", "  0x0000000100000040  _t"}))
      << report;
}

TEST(ExelensMachO, DamagedTriesFailTheExportsBlockOnly) {
  struct Case {
    std::string trie;
    bool linkedit;
    bool short_info;
    std::string message;
  };
  // A node whose child points back at the root.
  std::string cycle = std::string("\x00\x01_a\0\x00", 6);
  // A chain of 5000 nodes, each one edge deeper: 7 bytes a node, three-byte child offsets.
  std::string deep;
  for (std::size_t i = 0; i < 5000; ++i) {
    std::size_t next = 7 * (i + 1);
    // The literal is split after \x01 because the letter 'a' is a hex digit and would otherwise
    // become part of the escape.
    deep += std::string(
        "\x00\x01"
        "a\0",
        4);
    // Each offset is stretched to three bytes so that all nodes have the same size and the next
    // one is at 7 * (i + 1): 7 is stored as 87 80 00.
    deep += static_cast<char>(0x80 | (next & 0x7F));
    deep += static_cast<char>(0x80 | ((next >> 7) & 0x7F));
    deep += static_cast<char>((next >> 14) & 0x7F);
  }
  // The last node is valid and has no children, so only the depth of the chain can make the reader
  // fail.
  deep += std::string("\x00\x00", 2);
  // The last two cases reuse the cyclic trie, so their messages show that the load commands are
  // judged before the trie is walked.
  const std::vector<Case> cases = {
      {cycle, true, false, "Mach-O export trie has a cycle"},
      {std::string("\x00\x01_a\0\x7f", 6), true, false, "Invalid Mach-O export trie child offset"},
      {std::string("\x05", 1), true, false, "Invalid Mach-O export trie node"},
      {cycle, false, false, "Missing Mach-O linkedit segment"},
      {cycle, true, true, "Invalid Mach-O command size"},
  };
  for (const Case& c : cases) {
    std::string report = report_bytes(with_trie(c.trie, c.linkedit, c.short_info));
    EXPECT_NE(report.find("== Exports ==\n  Error reading exports: " + c.message + "\n\n"),
              std::string::npos)
        << c.message << "\n"
        << report;
    // The error stays inside its own block, and the rest of the report is still printed.
    EXPECT_NE(report.find("== Symbols (0) =="), std::string::npos);
  }
  std::string report = report_bytes(with_trie(deep));
  // Only the failure is required here; the wording of the message is left open.
  EXPECT_NE(report.find("  Error reading exports: "), std::string::npos);
}

}  // namespace
}  // namespace exelens_test
