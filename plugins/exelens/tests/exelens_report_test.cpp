// The report's layout, number forms, one-line failures, the output capacity and name escaping.

#include <gtest/gtest.h>

#include <algorithm>

#include "byte_builder.hpp"
#include "exe_report.hpp"
#include "fixtures.hpp"
#include "report_parse.hpp"

namespace exelens_test {
namespace {

std::string render(std::string_view bytes, std::uint64_t capacity) {
  auto v = exelens::render_exe_report(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                    bytes.size()),
      capacity);
  return std::string(v.begin(), v.end());
}

TEST(ExelensReport, UnparsableInputsGiveOneLine) {
  struct Case {
    std::string bytes;
    std::string message;
  };
  std::string mz_only = "MZ" + std::string(126, '\0');
  std::string anon = std::string("\0\0\xff\xff\x01\x00", 6) + std::string(60, '\x11');
  const std::vector<Case> cases = {
      {"0123456789", "Could not read file magic"},
      {"", "Could not read file magic"},
      {"!<arch>\n" + std::string(60, ' '), "Unsupported file format"},
      {"!<thin>\n" + std::string(60, ' '), "Unsupported file format"},
      {"hello, world, this is text\n", "Unknown file magic"},
      {mz_only, "Unknown MS-DOS file"},
      {anon, "Unknown anon object file"},
      {std::string("\xca\xfe\xba\xbe\0\0\0\x02", 8) + std::string(40, '\0'),
       "Unsupported file format"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(report_bytes(c.bytes), "Failed to parse executable: " + c.message + "\n")
        << c.message;
  }
  // Damaged headers: the reader's own message, still one line.
  std::string elf = read_file(fixture("elf_obj"));
  std::string cut = elf.substr(0, 40);
  std::string report = report_bytes(cut);
  EXPECT_TRUE(report.starts_with("Failed to parse executable: ")) << report;
  EXPECT_EQ(lines_of(report).size(), 1u);
}

// A COFF object header with no sections and no symbols: the smallest file with a report.
std::string empty_coff(std::size_t size) {
  Bytes b(false);
  b.u16(0x14C).u16(0).u32(0).u32(0).u32(0).u16(0).u16(0);
  b.pad_to(size);
  return b.str();
}

TEST(ExelensReport, FileSizeIsGrouped) {
  for (auto [size, text] : std::vector<std::pair<std::size_t, std::string>>{
           {20, "20"}, {999, "999"}, {1000, "1,000"}, {1234567, "1,234,567"}}) {
    EXPECT_NE(report_bytes(empty_coff(size)).find("  File size:  " + text + " bytes\n"),
              std::string::npos)
        << text;
  }
}

TEST(ExelensReport, GoldenCoffObject) {
  // A hand-made COFF object: one code section of 4096 bytes, one data section with a long
  // name, an external function, an undefined symbol, an absolute label, a common symbol
  // (data by its kind, placed nowhere) and a label in a section.
  Bytes b(false);
  b.u16(0x8664).u16(2).u32(0).u32(0).u32(0).u16(0).u16(0);  // header; symbols patched below
  b.text(".text", 8)
      .u32(0)
      .u32(0x1000)
      .u32(4096)
      .u32(0)
      .u32(0)
      .u32(0)
      .u16(0)
      .u16(0)
      .u32(0x60000020);
  b.text("/4", 8).u32(0).u32(0x2000).u32(16).u32(0).u32(0).u32(0).u16(0).u16(0).u32(0xC0000040);
  std::size_t symptr = b.size();
  b.set_u32(8, static_cast<std::uint32_t>(symptr));
  b.set_u32(12, 5);
  auto sym = [&](std::string_view name, std::uint32_t value, std::int16_t section,
                 std::uint16_t type, std::uint8_t cls) {
    b.text(name, 8).u32(value).u16(static_cast<std::uint16_t>(section)).u16(type).u8(cls).u8(0);
  };
  sym("main", 0x10, 1, 0x20, 2);
  sym("ext", 0, 0, 0x20, 2);
  sym("absval", 0x77, -1, 0, 6);
  sym("cmn", 8, 0, 0, 2);
  sym("lbl", 4, 2, 0, 6);
  b.u32(4 + 14).raw(std::string(".data.relro1\0", 13)).u8(0);
  std::string report = report_bytes(b.str());
  EXPECT_EQ(report,
            "== Executable info ==\n"
            "  Format:     COFF 32-bit, little-endian\n"
            "  Arch:       x86-64\n"
            "  Entry:      0x0000000000000000\n"
            "  File size:  " +
                std::to_string(b.size()) +
                " bytes\n"
                "\n"
                "== Dependencies (0) ==\n"
                "  (none)\n"
                "\n"
                "== Sections (2) ==\n"
                "  Name                       Address              Size             Kind\n"
                "  .text                      0x0000000000001000   4096             code\n"
                "  .data.relro1               0x0000000000002000   16               data\n"
                "\n"
                "== Exports (0) ==\n"
                "  (none)\n"
                "\n"
                "== Imports (1) ==\n"
                "  ext\n"
                "\n"
                "== Symbols (5) ==\n"
                "  T  0x0000000000001010  main\n"
                "  U  0x0000000000000000  ext\n"
                "  A  0x0000000000000000  absval\n"
                "  D  0x0000000000000000  cmn\n"
                "  ?  0x0000000000002004  lbl\n"
                "\n");
}

TEST(ExelensReport, ControlCharactersAndInvalidNames) {
  write_file(work_dir() / "ctl.s",
             ".section \"bad\\nname\",\"a\"\n.byte 1\n"
             ".section \"\\377sec\",\"a\"\n.byte 2\n"
             ".section \"c1\\302\\205sec\",\"a\"\n.byte 3\n"
             ".text\n"
             ".globl \"evil\\nU  0x0000000000000000  forged\"\n"
             ".globl \"inv\\377alid\"\n"
             ".globl \"del\\177\\033[31m\"\n"
             "call \"evil\\nU  0x0000000000000000  forged\"\n"
             "call \"inv\\377alid\"\n"
             "call \"del\\177\\033[31m\"\n");
  sh("gcc -c -o ctl.o ctl.s 2>/dev/null");
  std::string report = report_of(work_dir() / "ctl.o");
  auto sections = report_sections(report);
  std::vector<std::string> names;
  for (const auto& s : sections)
    names.push_back(s.name);
  EXPECT_NE(std::find(names.begin(), names.end(), "bad\\x0aname"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "<?>"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "c1\\x85sec"), names.end());
  auto symbols = block(report, "== Symbols (");
  EXPECT_NE(std::find(symbols.begin(), symbols.end(),
                      "  U  0x0000000000000000  evil\\x0aU  0x0000000000000000  forged"),
            symbols.end());
  EXPECT_NE(std::find(symbols.begin(), symbols.end(), "  U  0x0000000000000000  <invalid>"),
            symbols.end());
  EXPECT_NE(std::find(symbols.begin(), symbols.end(), "  U  0x0000000000000000  del\\x7f\\x1b[31m"),
            symbols.end());
  // No line of the report holds a raw control character.
  for (char c : report) {
    auto u = static_cast<unsigned char>(c);
    EXPECT_FALSE((u < 0x20 && c != '\n') || u == 0x7F);
  }
}

TEST(ExelensReport, CapacityCutsAtWholeLinesWithANote) {
  std::string input = read_file(fixture("elf_so"));
  std::string whole = report_bytes(input);
  ASSERT_GT(whole.size(), 2000u);
  EXPECT_EQ(render(input, whole.size()), whole);
  EXPECT_EQ(render(input, 1u << 30), whole);
  for (std::uint64_t capacity : {std::uint64_t{1000}, std::uint64_t{1500}, std::uint64_t{1501},
                                 std::uint64_t{whole.size() - 1}}) {
    std::string cut = render(input, capacity);
    SCOPED_TRACE(capacity);
    ASSERT_LE(cut.size(), capacity);
    ASSERT_TRUE(cut.ends_with("\n"));
    std::size_t note_at = cut.rfind('\n', cut.size() - 2) + 1;
    std::string kept = cut.substr(0, note_at);
    std::string note = cut.substr(note_at);
    EXPECT_TRUE(whole.starts_with(kept));
    std::uint64_t left_out = whole.size() - kept.size();
    std::string grouped;
    std::string digits = std::to_string(left_out);
    for (std::size_t i = 0; i < digits.size(); ++i) {
      if (i != 0 && (digits.size() - i) % 3 == 0) grouped += ',';
      grouped += digits[i];
    }
    EXPECT_EQ(note, "[report cut here: " + grouped + " more bytes left out]\n");
    // The next whole line would not have fitted beside the note.
    std::size_t next_end = whole.find('\n', kept.size());
    EXPECT_GT(next_end + 1 + note.size(), capacity);
  }
  // Too small for even the note: nothing.
  EXPECT_EQ(render(input, 10), "");
}

TEST(ExelensReport, RepeatedLongNameStaysBounded) {
  // 20,000 symbols share one long mangled name: the whole report would be about 100 MB. The
  // cut report stays within its capacity and counts what it left out.
  std::string name = "_Z1f" + std::string(800, 'i');
  const std::uint32_t count = 20000;
  Bytes b(false);
  b.u16(0x8664).u16(0).u32(0).u32(20).u32(count).u16(0).u16(0);
  for (std::uint32_t i = 0; i < count; ++i) {
    b.u32(0).u32(4).u32(0).u16(0).u16(0x20).u8(2).u8(0);
  }
  b.u32(static_cast<std::uint32_t>(4 + name.size() + 1)).raw(name).u8(0);
  const std::uint64_t capacity = 1 << 20;
  std::string report = render(b.str(), capacity);
  EXPECT_LE(report.size(), capacity);
  // Undefined symbols are also the imports, which come first.
  EXPECT_NE(report.find("== Imports (20000) =="), std::string::npos);
  EXPECT_NE(report.find(" more bytes left out]\n"), std::string::npos);
  // Each import gives its line and a demangled line of "f(int, int, ...)".
  EXPECT_NE(report.find("\n  f(int, int, int, "), std::string::npos);
}

TEST(ExelensReport, TruncatedAndCorruptedCopiesGiveReports) {
  // Every prefix length (in steps) and copies with bytes overwritten across the headers of one
  // file per format: each gives a report of whole lines, or the one-line failure.
  prepare({"elf_so", "pe_dll", "macho_x86_64", "xcoff_obj", "coff_x86_64"});
  for (const char* name : {"elf_so", "pe_dll", "macho_x86_64", "xcoff_obj", "coff_x86_64"}) {
    SCOPED_TRACE(name);
    const std::string data = read_file(fixture(name));
    auto check = [](const std::string& bytes) {
      std::string report = report_bytes(bytes);
      ASSERT_FALSE(report.empty());
      ASSERT_EQ(report.back(), '\n');
      if (report.starts_with("Failed to parse executable: ")) {
        ASSERT_EQ(report.find('\n'), report.size() - 1);
      } else {
        ASSERT_TRUE(report.starts_with("== Executable info ==\n"));
      }
    };
    const std::size_t step = std::max<std::size_t>(1, data.size() / 300);
    for (std::size_t n = 0; n < data.size(); n += step)
      check(data.substr(0, n));
    std::uint32_t seed = 12345;
    for (int round = 0; round < 300; ++round) {
      std::string bytes = data;
      for (int k = 0; k < 4; ++k) {
        seed = seed * 1103515245 + 12345;
        std::size_t at = (seed >> 8) % std::min<std::size_t>(bytes.size(), 4096);
        bytes[at] = static_cast<char>(seed >> 24);
      }
      check(bytes);
    }
  }
}

}  // namespace
}  // namespace exelens_test
