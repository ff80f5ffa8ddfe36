#pragma once
// Writing 7z archives: packed data after the signature header, the header at the end, one
// block per file with data.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "sevenz/archive.hpp"

namespace sevenz {

struct WriterOptions {
  int preset = 6;                       // LZMA2 preset 0..9; below 0 stores (COPY)
  std::optional<std::string> password;  // AES-256 after compression when set
  bool encrypt_header = false;          // only with a password
};

// The description of a failure of the system's random source, which callers treat as fatal.
inline constexpr const char* RANDOM_FAILURE_TEXT = "the system's random source failed";

// Fills `out` from the system's random source; false when it fails.
bool fill_random(std::span<std::uint8_t> out);

class Writer {
 public:
  // Writes into `fd` from its start; the descriptor stays the caller's.
  static Result<std::unique_ptr<Writer>> create(int fd, WriterOptions options);
  virtual ~Writer() = default;

  // An entry without data: a directory or an empty file.
  virtual Result<void> add_empty(const std::string& name, bool is_dir,
                                 std::optional<std::uint64_t> mtime) = 0;
  // A file with data, streamed: begin, write any number of times, end. `size_hint` sizes the
  // encoder's dictionary; the real size is what is written.
  virtual Result<void> begin_file(const std::string& name, std::optional<std::uint64_t> mtime,
                                  std::uint64_t size_hint) = 0;
  virtual Result<void> write(std::span<const std::uint8_t> data) = 0;
  virtual Result<void> end_file() = 0;
  // Writes the header and the start header.
  virtual Result<void> finish() = 0;
};

}  // namespace sevenz
