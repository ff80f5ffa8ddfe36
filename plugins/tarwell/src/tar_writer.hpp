#pragma once
// Writes TAR archives in GNU form: "ustar  " headers, GNU long-name records for paths over
// 100 bytes, base-256 numbers where octal does not fit.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "byte_stream.hpp"

namespace tarwell {

struct TarHeader {
  std::string path;  // as returned by member_path
  std::uint64_t size = 0;
  std::uint32_t mode = 0;
  std::uint64_t uid = 0, gid = 0;
  std::int64_t mtime = 0;
  char type = '0';
};

// The path a member gets: relative, "." and empty components dropped, never "..";
// folders end in "/". The error texts are the ones the pack request answers with.
plimbar::expected<std::string, Error> member_path(std::string_view archive_name, bool is_dir);

class TarWriter {
 public:
  explicit TarWriter(ByteSink& out) : out_(out) { buffer_.reserve(BUFFER); }

  // Appends a header and exactly header.size bytes from `data` (none when null), padded to a
  // whole block. A source that ends early is an error.
  plimbar::expected<void, Error> append(const TarHeader& header, ByteSource* data);
  // Two zero blocks, then everything buffered goes to the sink (which is not finished).
  plimbar::expected<void, Error> finish();

 private:
  static constexpr std::size_t BUFFER = 256 * 1024;
  plimbar::expected<void, Error> put(std::span<const std::uint8_t> bytes);
  plimbar::expected<void, Error> flush();
  plimbar::expected<void, Error> write_header(const TarHeader& header, std::string_view name);

  ByteSink& out_;
  std::vector<std::uint8_t> buffer_;
  std::vector<std::uint8_t> scratch_;  // file data on its way into buffer_
};

}  // namespace tarwell
