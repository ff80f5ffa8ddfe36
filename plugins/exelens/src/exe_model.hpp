#pragma once
// What every format reader hands to the report: header values, dependencies, sections,
// exports, imports and symbols. Names are views into the input bytes; the report checks their
// encoding when it prints them.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "byte_view.hpp"

namespace exelens {

struct Section {
  std::optional<std::string_view> name;  // nothing when the name cannot be read
  std::uint64_t address = 0;
  std::uint64_t size = 0;
  const char* kind = "other";
};

enum class TargetKind { Address, Absolute, ThreadLocal, Resolver, Reexport };

struct Export {
  std::string_view name;  // empty with has_name false: an ordinal-only export
  bool has_name = true;
  std::uint32_t ordinal = 0;
  TargetKind kind = TargetKind::Address;
  std::uint64_t value = 0;
  // Re-exports: the library and the re-exported name (or ordinal).
  std::string_view reexport_library;
  std::string_view reexport_name;
  bool reexport_has_name = true;
  std::uint32_t reexport_ordinal = 0;
  // Mach-O export names are assembled from trie edges; they live here.
  std::string owned_name;
  bool owns_name = false;
  std::string_view export_name() const { return owns_name ? std::string_view(owned_name) : name; }
};

struct Import {
  std::string_view library;  // PE only
  std::string_view name;
  bool has_name = true;
  std::uint32_t ordinal = 0;  // PE imports by ordinal
};

struct Symbol {
  std::string_view name;
  std::uint64_t address = 0;
  char letter = '?';
};

struct ExeInfo {
  const char* format = "";
  bool bits64 = false;
  bool big_endian = false;
  const char* arch = "unknown";
  std::uint64_t entry = 0;
  std::vector<std::string_view> dependencies;
  std::vector<Section> sections;
  std::vector<Export> exports;
  std::optional<std::string> exports_error;
  bool pe_imports = false;
  std::vector<Import> imports;
  std::optional<std::string> imports_error;  // PE only
  std::vector<Symbol> symbols;
};

// Either the parsed file or the reader's message.
struct ParseResult {
  ExeInfo info;
  std::optional<std::string> error;
};

// Recognises the file kind and dispatches to the format's reader.
ParseResult parse_executable(ByteView input);

// The readers, one per format; each is handed the whole input.
ParseResult read_elf(ByteView input);
ParseResult read_pe(ByteView input);
ParseResult read_coff(ByteView input, bool big_object);
ParseResult read_macho(ByteView input);
ParseResult read_xcoff(ByteView input);

inline ParseResult parse_failure(std::string message) {
  ParseResult r;
  r.error = std::move(message);
  return r;
}

// How many records of `record_size` bytes the bytes from `offset` to the end could hold: the
// upper bound for any count the file declares.
inline std::uint64_t records_that_fit(ByteView v, std::uint64_t offset, std::uint64_t record_size) {
  if (record_size == 0 || offset >= v.size()) {
    return 0;
  }
  return (v.size() - offset) / record_size;
}

}  // namespace exelens
