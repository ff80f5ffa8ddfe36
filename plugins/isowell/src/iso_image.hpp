#pragma once
// Image access for one request: open the image read-only, parse it, look paths up.
#include <optional>
#include <string>
#include <string_view>

#include <plimbar/expected.hpp>
#include <plugin_protocol/wire.hpp>

#include "iso_reader.hpp"

namespace isowell {

inline constexpr std::string_view PARSE_FAILED = "failed to parse ISO image";

// An open image: the descriptor and the reader over it. Closes the descriptor when dropped.
class Image {
 public:
  Image(int fd, IsoReader reader) : fd_(fd), reader_(std::move(reader)) {}
  Image(Image&& other) noexcept;
  Image& operator=(Image&&) = delete;
  Image(const Image&) = delete;
  ~Image();
  const IsoReader& reader() const { return reader_; }

 private:
  int fd_ = -1;
  IsoReader reader_;
};

// Fills the whole buffer from `offset` with pread; false on any failure or end of file.
bool read_at(int fd, std::uint64_t offset, std::span<std::uint8_t> buffer);

// Opens and parses the image. Errors: code 0 with the system's description of an open
// failure, or "failed to parse ISO image".
plimbar::expected<Image, plugin_protocol::reply::Error> open_image(const std::string& path);

// The record of `path` ('/'-separated; "/" itself has none). Names compare after
// strip_version_suffix, ignoring ASCII case. A directory that cannot be read is an error.
plimbar::expected<std::optional<DirRecord>, plugin_protocol::reply::Error> find_record(
    const Image& image, std::string_view path);

// `name` without every trailing ";1".
std::string strip_version_suffix(std::string_view name);

// True for "." and "..".
bool is_dot_entry(std::string_view name);

// True for a record that is never shown or looked up: the two special records, and a name
// that would not stay one path component on the host's side (empty, "." or ".." once its
// version suffix is gone, or holding '/' or NUL).
bool is_hidden_record(std::string_view name);

}  // namespace isowell
