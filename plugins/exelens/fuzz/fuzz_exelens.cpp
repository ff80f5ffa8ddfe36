// One libFuzzer target per reader: the input, steered to the reader's file kind, goes through
// the whole report (reader, layout, demangling) with a bounded output, and its bytes are also
// tried as a symbol name.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "demangle.hpp"
#include "exe_report.hpp"

#ifndef EXELENS_FUZZ_READER
#error "EXELENS_FUZZ_READER names the reader"
#endif

namespace {

// Rewrites the first bytes so that the file kind stays the reader's while the rest mutates.
void steer(std::vector<std::uint8_t>& d) {
  const std::string_view reader = EXELENS_FUZZ_READER;
  if (d.size() < 4) return;
  if (reader == "elf") {
    std::memcpy(d.data(),
                "\x7f"
                "ELF",
                4);
  } else if (reader == "macho") {
    static const std::uint8_t magics[4][4] = {{0xFE, 0xED, 0xFA, 0xCE},
                                              {0xFE, 0xED, 0xFA, 0xCF},
                                              {0xCE, 0xFA, 0xED, 0xFE},
                                              {0xCF, 0xFA, 0xED, 0xFE}};
    std::memcpy(d.data(), magics[d[3] & 3], 4);
  } else if (reader == "xcoff") {
    d[0] = 0x01;
    d[1] = (d[1] & 1) ? 0xF7 : 0xDF;
  }
  // "pe": PE images and COFF objects (plain and big-object) are left as the seeds give them.
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> input(data, data + size);
  steer(input);
  auto report = exelens::render_exe_report(input, 1 << 20);
  if (report.size() > (1 << 20)) __builtin_trap();
  std::string name(reinterpret_cast<const char*>(data), size < 4096 ? size : 4096);
  name = name.substr(0, name.find('\0'));
  auto d = exelens::demangle(name);
  if (d && d->size() > exelens::DEMANGLED_LIMIT) __builtin_trap();
  return 0;
}
