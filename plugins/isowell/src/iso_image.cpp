/*
 * Ties a file descriptor to the ISO parser and resolves paths on top of it. open_image opens the
 * file, gives the parser a callback that reads through read_at, and puts descriptor and reader
 * into one Image. find_record then walks a path one directory listing at a time, comparing names
 * with the version suffix removed and skipping hidden records.
 */
#include "iso_image.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <plugin_protocol/runtime.hpp>
#include <plugin_protocol/store_path.hpp>

namespace isowell {

namespace {

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

plugin_protocol::reply::Error parse_failed() {
  return {plugin_protocol::ErrorCode::Other, std::string(PARSE_FAILED)};
}

}  // namespace

// The reader's callback holds the descriptor's number, not a pointer to this object, so it still
// works after the move. Leaving -1 behind keeps the moved-from Image from closing it.
Image::Image(Image&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), reader_(std::move(other.reader_)) {}

Image::~Image() {
  if (fd_ >= 0) ::close(fd_);
}

bool read_at(int fd, std::uint64_t offset, std::span<std::uint8_t> buffer) {
  // pread may return fewer bytes than asked, so the loop continues with the rest. A return of 0 is
  // end of file and fails while bytes are still wanted; an empty buffer succeeds at once.
  while (!buffer.empty()) {
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer = buffer.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

plimbar::expected<Image, plugin_protocol::reply::Error> open_image(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return plimbar::unexpected(plugin_protocol::io_error_reply(errno));
  auto reader = IsoReader::open([fd](std::uint64_t offset, std::span<std::uint8_t> buffer) {
    return read_at(fd, offset, buffer);
  });
  // No Image owns the descriptor yet, so this path has to close it itself.
  if (!reader) {
    ::close(fd);
    return plimbar::unexpected(parse_failed());
  }
  return Image(fd, std::move(*reader));
}

plimbar::expected<std::optional<DirRecord>, plugin_protocol::reply::Error> find_record(
    const Image& image, std::string_view path) {
  std::optional<DirRecord> current;
  DirRecord dir = image.reader().root();
  std::size_t pos = 0;
  bool any = false;
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view component = path.substr(pos, slash - pos);
    pos = slash + 1;
    // Leading, doubled and trailing slashes give empty components: "/docs//a.txt" looks up "docs",
    // then "a.txt", and "/" ends with no record.
    if (component.empty()) continue;
    if (any && !current->is_dir()) return std::nullopt;
    if (any) dir = *current;
    any = true;
    auto records = image.reader().list(dir);
    if (!records) return plimbar::unexpected(parse_failed());
    current.reset();
    // The first match in stored order wins. Hidden records are skipped before comparing, so a ".."
    // component finds nothing instead of climbing.
    for (auto& r : *records) {
      if (is_hidden_record(r.name)) continue;
      if (equal_ignoring_ascii_case(strip_version_suffix(r.name), component)) {
        current = std::move(r);
        break;
      }
    }
    if (!current) return std::nullopt;
  }
  return current;
}

std::string strip_version_suffix(std::string_view name) {
  while (name.ends_with(";1"))
    name.remove_suffix(2);
  return std::string(name);
}

bool is_dot_entry(std::string_view name) {
  return name == "." || name == "..";
}

bool is_hidden_record(std::string_view name) {
  if (is_dot_entry(name)) return true;
  return !plugin_protocol::StorePath::valid_name(strip_version_suffix(name));
}

}  // namespace isowell
