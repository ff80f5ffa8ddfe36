/*
 * Turns host requests into lookups in an archive index that is built once, when the archive is
 * opened. The on_ overrides unpack an operation and pass its fields to a private method, which
 * refuses if the index carries a load error, makes the path absolute and uses it as the key into
 * the index's folders or entries. Contents come from extract_member, which pushes chunks into a
 * sink; the sink collects them for a single reply or forwards them to a stream. Requests that
 * would change the archive are refused without looking at the index.
 */
#include "rar_handler.hpp"

#include <algorithm>
#include <memory>

#include <fmt/format.h>
#include <plugin_protocol/member_index.hpp>
#include <plugin_protocol/vfs_path.hpp>

#include "rar_extract.hpp"

namespace rarwell {

namespace {

namespace pp = plugin_protocol;
namespace vfs_path = plugin_protocol::vfs_path;
using pp::ErrorCode;
using pp::Reply;
using pp::reply::Error;

constexpr std::string_view READ_ONLY = "RAR archives are read-only (browse + extract)";

// Neither mode is taken from the archive: folders are shown as 0755 and files as 0644.
pp::Entry folder_entry(const std::string& key) {
  return pp::Entry{vfs_path::file_name(key), 0, std::nullopt, 0755, true, false};
}
pp::Entry file_entry(const std::string& key, std::uint64_t size) {
  return pp::Entry{vfs_path::file_name(key), size, std::nullopt, 0644, false, false};
}

Error too_large(std::uint64_t size, std::uint64_t cap) {
  return Error{ErrorCode::TooLarge, fmt::format("{} bytes exceeds cap {}", size, cap)};
}

Error read_only() {
  return Error{ErrorCode::ReadOnly, std::string(READ_ONLY)};
}

// A raw literal does not process escapes, so the icon bytes stand in an ordinary literal between
// two raw ones. The first piece ends with the opening quote of the icon value and the last begins
// with its closing quote.
constexpr std::string_view MANIFEST = R"(id = "rar"
name = "RAR archive"
version = "@@PLIMBAR_VERSION@@"
kind = "packer"
exe = "rarwell"

[packer]
extensions = ["rar"]
mime = ["application/vnd.rar", "application/x-rar-compressed", "application/x-rar"]
can_pack = false
compression_levels = []
supports_password = false
supports_chunking = false
icon = ")"
                                      "\xEE\xB7\xA9"
                                      R"("
)";

}  // namespace

pp::PluginProgram program() {
  // A failed listing is not fatal: the handler answers every archive request with it.
  return pp::archive_program("rar", "usage: rarwell <socket> <archive>", {{"", MANIFEST}},
                             [](const std::string& archive) {
                               // The index moves into the handler together with any load_error,
                               // which is why the methods below test that first.
                               return std::make_unique<RarHandler>(build_index(archive));
                             });
}

Reply RarHandler::on_list_dir(pp::op::ListDir& o, const Sink&) {
  return list_dir(o.path);
}
Reply RarHandler::on_stat(pp::op::Stat& o, const Sink&) {
  return stat(o.path);
}
Reply RarHandler::on_stat_tree(pp::op::StatTree& o, const Sink&) {
  return stat_tree(o.path);
}
Reply RarHandler::on_read(pp::op::Read& o, const Sink&) {
  return read(o.path, o.cap);
}
Reply RarHandler::on_read_range(pp::op::ReadRange& o, const Sink&) {
  return read_range(o.path, o.offset, o.length);
}
Reply RarHandler::on_open_stream(pp::op::OpenStream& o, const Sink&) {
  return open_stream(o.path);
}
// The id comes from an earlier open_stream reply, and streams_ alone knows it; the index plays no
// part here.
Reply RarHandler::on_read_stream(pp::op::ReadStream& o, const Sink&) {
  return streams_.read(o.stream_id);
}
Reply RarHandler::on_close_stream(pp::op::CloseStream& o, const Sink&) {
  return streams_.close(o.stream_id);
}
// random_read keeps its default although ranges are answered, because each range decompresses the
// member from its start.
Reply RarHandler::on_caps(pp::op::Caps&, const Sink&) {
  pp::Caps caps;
  caps.stat_tree = true;
  caps.read_stream = true;
  return pp::reply::Caps{caps};
}
Reply RarHandler::on_mkdir(pp::op::Mkdir&, const Sink&) {
  return read_only();
}
Reply RarHandler::on_rename(pp::op::Rename&, const Sink&) {
  return read_only();
}
Reply RarHandler::on_remove(pp::op::Remove&, const Sink&) {
  return read_only();
}
Reply RarHandler::on_write(pp::op::Write&, const Sink&) {
  return read_only();
}
Reply RarHandler::on_upload(pp::op::Upload&, const Sink&) {
  return not_supported("local transfer");
}
Reply RarHandler::on_download(pp::op::Download&, const Sink&) {
  return not_supported("local transfer");
}

Reply RarHandler::list_dir(const std::string& path) const {
  if (index_.load_error) return Error{ErrorCode::Other, *index_.load_error};
  const std::string key = vfs_path::absolute(path);
  // A path that does not exist gets this same answer as a path that names a file.
  if (!index_.dirs.contains(key)) return Error{ErrorCode::WrongType, "not a directory: " + key};
  std::vector<pp::Entry> entries;
  // The root is kept out of listings, so it cannot appear as its own child.
  for (const auto& d : index_.dirs)
    if (d != "/" && vfs_path::parent(d) == key) entries.push_back(folder_entry(d));
  // Folder entries are skipped because the loop over dirs has already supplied the folders.
  for (const auto& [name, item] : index_.entries)
    if (!item.is_dir && vfs_path::parent(name) == key)
      entries.push_back(file_entry(name, item.size));
  // Names compare bytewise, so "Z" sorts before "a". Being stable, the sort leaves a folder ahead
  // of a file with the same name, as the folders were added first.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const pp::Entry& a, const pp::Entry& b) { return a.name < b.name; });
  return pp::reply::Entries{std::move(entries)};
}

Reply RarHandler::stat(const std::string& path) const {
  if (index_.load_error) return Error{ErrorCode::Other, *index_.load_error};
  const std::string key = vfs_path::absolute(path);
  // Folders are looked up first, so a key present in both tables is reported as a folder.
  if (index_.dirs.contains(key)) {
    pp::Entry e = folder_entry(key);
    if (key == "/") e.name.clear();
    return pp::reply::Entry{std::move(e)};
  }
  if (auto it = index_.entries.find(key); it != index_.entries.end())
    return pp::reply::Entry{file_entry(key, it->second.size)};
  return Error{ErrorCode::NotFound, "no such file: " + key};
}

Reply RarHandler::stat_tree(const std::string& path) const {
  if (index_.load_error) return Error{ErrorCode::Other, *index_.load_error};
  const std::string key = vfs_path::absolute(path);
  if (auto stats = pp::index_tree_stats(index_.entries, index_.dirs, key)) return *stats;
  return Error{ErrorCode::NotFound, "no such path: " + key};
}

Reply RarHandler::read(const std::string& path, std::uint64_t cap) const {
  if (index_.load_error) return Error{ErrorCode::Other, *index_.load_error};
  const std::string key = vfs_path::absolute(path);
  const auto it = index_.entries.find(key);
  if (it == index_.entries.end()) return Error{ErrorCode::NotFound, "no such file: " + key};
  if (it->second.is_dir) return Error{ErrorCode::WrongType, "is a directory: " + key};
  // One reply must fit in one protocol message, whatever cap the host asks for.
  const std::uint64_t limit = std::min(cap, MAX_REPLY_BYTES);
  // This refuses by the indexed size before anything is decompressed, and it also bounds the
  // reservation below.
  if (it->second.size > limit) return too_large(it->second.size, limit);

  // The header's size is not trusted: the read stops one byte past the limit.
  pp::Bytes data;
  data.reserve(static_cast<std::size_t>(it->second.size));
  bool over = false;
  auto done = extract_member(index_.volumes, key, it->second, [&](std::span<const std::uint8_t> c) {
    // data never exceeds limit while the sink is still running, so the subtraction cannot wrap.
    // With limit 10, 8 bytes held and a chunk of 5, three bytes are added and the reply says "11
    // bytes exceeds cap 10".
    if (c.size() > limit - data.size()) {
      data.insert(data.end(), c.begin(),
                  c.begin() + static_cast<std::ptrdiff_t>(limit - data.size() + 1));
      over = true;
      return false;
    }
    data.insert(data.end(), c.begin(), c.end());
    return true;
  });
  // over has to be tested first, because extract_member reports success when the sink stops it.
  if (over) return too_large(data.size(), limit);
  if (!done) return done.error();
  return pp::reply::Bytes{std::move(data)};
}

Reply RarHandler::read_range(const std::string& path, std::uint64_t offset,
                             std::uint64_t length) const {
  if (index_.load_error) return Error{ErrorCode::Other, *index_.load_error};
  const std::string key = vfs_path::absolute(path);
  const auto it = index_.entries.find(key);
  if (it == index_.entries.end()) return Error{ErrorCode::NotFound, "no such file: " + key};
  if (it->second.is_dir) return Error{ErrorCode::WrongType, "is a directory: " + key};
  // The end saturates, so a length of UINT64_MAX means "to the end of the member" and does not
  // wrap.
  const std::uint64_t end = length > UINT64_MAX - offset ? UINT64_MAX : offset + length;

  // The whole member is decompressed, so that its checksum is verified, but only the range
  // is kept; a range that cannot fit in one reply is refused.
  const std::uint64_t size = it->second.size;
  // Both ends are clipped to the indexed size. For a member of 100 bytes and offset 200 the
  // difference is 100 - 100 = 0, so the request passes and yields empty data.
  if (std::min(end, size) - std::min(offset, size) > MAX_REPLY_BYTES)
    return too_large(std::min(end, size) - std::min(offset, size), MAX_REPLY_BYTES);
  pp::Bytes data;
  std::uint64_t pos = 0;
  std::uint64_t over = 0;  // bytes of the range seen when it outgrew one reply
  auto done = extract_member(index_.volumes, key, it->second, [&](std::span<const std::uint8_t> c) {
    const std::uint64_t chunk_end = pos + c.size();
    // The chunk's overlap with the range, in member positions. For a chunk covering 262,144 to
    // 524,288 and a range of 1000 bytes at 300,000, from is 300,000 and to is 301,000, which
    // copies chunk bytes 37,856 up to 38,856.
    const std::uint64_t from = std::max(pos, offset), to = std::min(chunk_end, end);
    if (from < to) {
      // The earlier check used the indexed size; this one counts the bytes that really arrive.
      if (data.size() + (to - from) > MAX_REPLY_BYTES) {
        over = data.size() + (to - from);
        return false;
      }
      data.insert(data.end(), c.begin() + static_cast<std::ptrdiff_t>(from - pos),
                  c.begin() + static_cast<std::ptrdiff_t>(to - pos));
    }
    // pos also advances over chunks outside the range, and the sink goes on after the range ends
    // so that extract_member reaches its final size check.
    pos = chunk_end;
    return true;
  });
  if (over) return too_large(over, MAX_REPLY_BYTES);
  if (!done) return done.error();
  return pp::reply::Bytes{std::move(data)};
}

Reply RarHandler::open_stream(const std::string& path) {
  if (index_.load_error) return Error{ErrorCode::Other, *index_.load_error};
  const std::string key = vfs_path::absolute(path);
  const auto it = index_.entries.find(key);
  if (it == index_.entries.end()) return Error{ErrorCode::NotFound, "no such file: " + key};
  if (it->second.is_dir) return Error{ErrorCode::WrongType, "is a directory: " + key};
  // The job owns copies of the volume list, key and entry and does not capture the handler, so it
  // needs nothing from index_ while it runs.
  return streams_.open(
      [volumes = index_.volumes, key, entry = it->second](pp::StreamSender& sender) {
        // A false from send ends the extraction as a success, so fail is called just for real
        // extraction errors. Those reach the host through the stream, as the open request has its
        // own reply.
        auto done = extract_member(volumes, key, entry, [&](std::span<const std::uint8_t> c) {
          return sender.send(pp::Bytes(c.begin(), c.end()));
        });
        if (!done) sender.fail(done.error().message);
      });
}

}  // namespace rarwell
