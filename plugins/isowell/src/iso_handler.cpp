/*
 * Serves an ISO 9660 image as a read-only folder tree: listings, file details, and whole or ranged
 * reads. load_image tries the image once at the start and keeps its path and any error, not the
 * open image. Listing, stat and read requests return that error if there is one; otherwise they
 * open the image again, look up the normalised path and build the reply from the directory record.
 * Requests that would change the image, and those for streams or local transfers, are refused
 * without opening it.
 */
#include "iso_handler.hpp"

#include <algorithm>
#include <memory>

#include <fmt/format.h>
#include <plugin_protocol/vfs_path.hpp>

#include "iso_image.hpp"

namespace isowell {

namespace {

namespace pp = plugin_protocol;
using pp::ErrorCode;
using pp::Reply;
using pp::reply::Error;

constexpr std::string_view READ_ONLY = "ISO images are read-only";

// The permission bits are fixed by kind, 0755 for folders and 0644 for files; name and size are
// the parts that vary.
pp::Entry record_entry(std::string name, const DirRecord& r) {
  return pp::Entry{std::move(name), r.size, std::nullopt, r.is_dir() ? 0755u : 0644u,
                   r.is_dir(),      false};
}

Error too_large(std::uint64_t size, std::uint64_t cap) {
  return Error{ErrorCode::TooLarge, fmt::format("{} bytes exceeds cap {}", size, cap)};
}

Error short_read(std::uint64_t offset) {
  return Error{
      ErrorCode::Other,
      fmt::format("failed to read ISO image: the image ends or fails at member offset {}", offset)};
}

// The image opened and the file record of `path`, or the error reply of a member read.
struct Member {
  // The image travels with the record because the read that follows goes through its reader.
  Image image;
  DirRecord record;
};

// Shared by on_read and on_read_range, so both give the same errors: a stored load error first,
// then a failed open, a missing path and last a folder.
plimbar::expected<Member, Error> open_member(const IsoState& state, const std::string& path) {
  if (state.load_error) return plimbar::unexpected(Error{ErrorCode::Other, *state.load_error});
  auto image = open_image(state.image_path);
  if (!image) return plimbar::unexpected(image.error());
  const std::string key = pp::vfs_path::absolute(path);
  // The result has two layers: the outer one fails when the lookup itself does, the inner one is
  // empty when the path does not exist. Hence the double dereference below.
  auto found = find_record(*image, key);
  if (!found) return plimbar::unexpected(found.error());
  if (!*found) return plimbar::unexpected(Error{ErrorCode::NotFound, "no such file: " + key});
  if ((*found)->is_dir())
    return plimbar::unexpected(Error{ErrorCode::WrongType, "is a directory: " + key});
  return Member{std::move(*image), std::move(**found)};
}

Error read_only() {
  return Error{ErrorCode::ReadOnly, std::string(READ_ONLY)};
}

// can_pack = false agrees with the read_only() replies below; the two should change together.
constexpr std::string_view MANIFEST = R"(id = "iso"
name = "ISO 9660 image"
version = "@@PLIMBAR_VERSION@@"
kind = "packer"
exe = "isowell"

[packer]
extensions = ["iso"]
mime = ["application/x-iso9660-image"]
can_pack = false
compression_levels = []
supports_password = false
supports_chunking = false
icon = "\uEDE9"
)";

}  // namespace

pp::PluginProgram program() {
  // An image that cannot be opened or parsed is not fatal: requests answer with the error.
  return pp::archive_program(
      "iso", "usage: isowell <socket> <image>", {{"", MANIFEST}},
      [](const std::string& image) { return std::make_unique<IsoHandler>(load_image(image)); });
}

// Does not fail itself: an error is stored in the state and returned by later requests.
IsoState load_image(std::string image_path) {
  IsoState state{std::move(image_path), std::nullopt};
  auto image = open_image(state.image_path);
  if (!image) {
    // A parse failure keeps its fixed text; other errors get the prefix "open: ". The image opened
    // here is dropped on return.
    state.load_error = image.error().message == PARSE_FAILED ? image.error().message
                                                             : "open: " + image.error().message;
  }
  return state;
}

Reply IsoHandler::on_caps(pp::op::Caps&, const Sink&) {
  // Ranged reads go straight to the image, so they are cheap at any offset.
  pp::Caps caps;
  caps.random_read = true;
  return pp::reply::Caps{caps};
}

// Accepted although opening a stream is refused: there is nothing to release, so closing cannot
// fail.
Reply IsoHandler::on_close_stream(pp::op::CloseStream&, const Sink&) {
  return pp::reply::Ok{};
}

Reply IsoHandler::on_mkdir(pp::op::Mkdir&, const Sink&) {
  return read_only();
}
Reply IsoHandler::on_rename(pp::op::Rename&, const Sink&) {
  return read_only();
}
Reply IsoHandler::on_remove(pp::op::Remove&, const Sink&) {
  return read_only();
}
Reply IsoHandler::on_write(pp::op::Write&, const Sink&) {
  return read_only();
}

Reply IsoHandler::on_open_stream(pp::op::OpenStream&, const Sink&) {
  return not_supported("read stream");
}
Reply IsoHandler::on_read_stream(pp::op::ReadStream&, const Sink&) {
  return not_supported("read stream");
}
Reply IsoHandler::on_upload(pp::op::Upload&, const Sink&) {
  return not_supported("local transfer");
}
Reply IsoHandler::on_download(pp::op::Download&, const Sink&) {
  return not_supported("local transfer");
}

Reply IsoHandler::on_list_dir(pp::op::ListDir& o, const Sink&) {
  const std::string& path = o.path;
  if (state_.load_error) return Error{ErrorCode::Other, *state_.load_error};
  auto image = open_image(state_.image_path);
  if (!image) return image.error();
  const std::string key = pp::vfs_path::absolute(path);
  // The root has no name to look up, so it comes from the reader; other paths go through
  // find_record and must be folders.
  DirRecord dir = image->reader().root();
  if (key != "/") {
    auto found = find_record(*image, key);
    if (!found) return found.error();
    if (!*found) return Error{ErrorCode::NotFound, "not found: " + key};
    if (!(*found)->is_dir()) return Error{ErrorCode::WrongType, "not a directory: " + key};
    dir = std::move(**found);
  }
  auto records = image->reader().list(dir);
  if (!records) return Error{ErrorCode::Other, std::string(PARSE_FAILED)};
  std::vector<pp::Entry> entries;
  // Hidden records are judged by their raw name, before the version suffix is removed.
  for (const auto& r : *records)
    if (!is_hidden_record(r.name)) entries.push_back(record_entry(strip_version_suffix(r.name), r));
  // Sorts by the names as shown, after stripping. Comparison is by character code, so "B" comes
  // before "a", and records whose names became equal keep their order in the image.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const pp::Entry& a, const pp::Entry& b) { return a.name < b.name; });
  return pp::reply::Entries{std::move(entries)};
}

Reply IsoHandler::on_stat(pp::op::Stat& o, const Sink&) {
  const std::string& path = o.path;
  if (state_.load_error) return Error{ErrorCode::Other, *state_.load_error};
  auto image = open_image(state_.image_path);
  if (!image) return image.error();
  const std::string key = pp::vfs_path::absolute(path);
  // Answered without a lookup, but after the open above, so an unreadable image is still reported
  // for "/".
  if (key == "/") return pp::reply::Entry{pp::Entry{"/", 0, std::nullopt, 0755, true, false}};
  auto found = find_record(*image, key);
  if (!found) return found.error();
  // Quotes the path as the host sent it, while a failed listing quotes the normalised one.
  if (!*found) return Error{ErrorCode::NotFound, "stat: not found: " + path};
  return pp::reply::Entry{
      record_entry(strip_version_suffix(pp::vfs_path::file_name(key)), **found)};
}

Reply IsoHandler::on_read(pp::op::Read& o, const Sink&) {
  const std::string& path = o.path;
  const std::uint64_t cap = o.cap;
  auto member = open_member(state_, path);
  if (!member) return member.error();
  // One reply must fit in one protocol message, whatever cap the host asks for.
  const std::uint64_t limit = std::min(cap, MAX_REPLY_BYTES);
  const DirRecord& r = member->record;
  // Refuses instead of cutting short, and does so before the buffer is allocated: a file of 150
  // bytes under a cap of 100 is an error.
  if (r.size > limit) return too_large(r.size, limit);
  pp::Bytes data(static_cast<std::size_t>(r.size));
  if (!member->image.reader().read(r, 0, data)) return short_read(0);
  return pp::reply::Bytes{std::move(data)};
}

Reply IsoHandler::on_read_range(pp::op::ReadRange& o, const Sink&) {
  const std::string& path = o.path;
  const std::uint64_t offset = o.offset, length = o.length;
  auto member = open_member(state_, path);
  if (!member) return member.error();
  const DirRecord& r = member->record;
  // Limits the range to the file. For size 100, offset 90 and length 50, start is 90 and end 100,
  // so 10 bytes. An offset of 200 gives start 100 and an empty range, not an error.
  const std::uint64_t start = std::min(offset, r.size);
  // Compares `length` with what is left; adding it to `start` first could overflow for a length
  // near 2^64.
  const std::uint64_t end = length > r.size - start ? r.size : start + length;
  // Checked after limiting, so a huge length near the end of a file is still served.
  if (end - start > MAX_REPLY_BYTES) return too_large(end - start, MAX_REPLY_BYTES);
  pp::Bytes data(static_cast<std::size_t>(end - start));
  if (!member->image.reader().read(r, start, data)) return short_read(start);
  return pp::reply::Bytes{std::move(data)};
}

}  // namespace isowell
