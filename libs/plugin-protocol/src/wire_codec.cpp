/*
 * Turns the program's message types into Cap'n Proto messages and back, and moves them over a file
 * descriptor in the standard stream framing: a segment table, then the segments. Outgoing messages
 * go through build, which visits the variants and fills the matching schema unions. Incoming bytes
 * have their framing checked against the limits before decode_segments reads the content and
 * copies it into owned values. Decoders report bad content by throwing internally, and
 * decode_segments turns that into a WireError. The union cases of the fill and decode functions
 * have to stay in step with each other.
 */
#include "plugin_protocol/wire.hpp"

#include <capnp/message.h>
#include <capnp/serialize.h>
#include <errno.h>
#include <kj/exception.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>

#include <plimbar/overloaded.hpp>
#include <plimbar/utf8.hpp>

#include "wire.capnp.h"

namespace plugin_protocol {
namespace {

namespace s = plugin_protocol::schema;
using plimbar::unexpected;

// ---------------------------------------------------------------- encoding

capnp::Text::Reader text(const std::string& s) {
  // Refers to the string without copying. Cap'n Proto expects a NUL right after the text, which
  // std::string guarantees at data()[size()].
  return capnp::Text::Reader(s.data(), s.size());
}
capnp::Data::Reader data(const Bytes& b) {
  return capnp::Data::Reader(b.data(), b.size());
}

// A large blob of whole words becomes a segment of its own that points at the caller's
// buffer, which outlives the message: it goes to the socket from there instead of being
// copied into freshly zeroed message memory first. Other blobs are copied (a ragged end would
// send the bytes after it up to the next word).
constexpr std::size_t EXTERNAL_BLOB_MIN = 64 * 1024;

// The field is written through two callbacks because each schema builder has its own adopt and set
// methods. The bytes must stay unchanged until the message has been copied out or sent;
// encode_message and write_message hold the source message by reference for that long.
template <class Builder, class Adopt, class Set>
void set_blob(Builder b, const Bytes& bytes, Adopt adopt, Set set) {
  // An aligned buffer of 65536 bytes is referenced; one of 65537 bytes is copied, as it does not
  // end on an 8-byte word.
  if (bytes.size() >= EXTERNAL_BLOB_MIN && bytes.size() % sizeof(capnp::word) == 0 &&
      reinterpret_cast<std::uintptr_t>(bytes.data()) % alignof(capnp::word) == 0)
    adopt(capnp::Orphanage::getForMessageContaining(b).referenceExternalData(data(bytes)));
  else
    set(data(bytes));
}

// The list must already have been initialised with entries.size() elements, since its length is
// fixed once it is allocated.
template <class ListBuilder>
void fill_pack_entries(ListBuilder list, const std::vector<PackEntry>& entries) {
  for (unsigned i = 0; i < entries.size(); ++i) {
    list[i].setLocalPath(text(entries[i].local_path));
    list[i].setArchiveName(text(entries[i].archive_name));
  }
}

void fill_entry(s::Entry::Builder b, const Entry& e) {
  b.setIsDir(e.is_dir);
  b.setIsSymlink(e.is_symlink);
  // The separate flag keeps a missing time apart from a real time of 0; the value written below is
  // 0 in both cases.
  b.setHasMtime(e.mtime.has_value());
  b.setMode(e.mode);
  b.setSize(e.size);
  b.setMtime(e.mtime.value_or(0));
  b.setName(text(e.name));
}

// Writes the id, then lets the variant's active type choose the union member. Each init or set
// call on a member also sets the union's tag, which decode_op_struct switches on.
void fill_request(s::Request::Builder b, const Request& r) {
  b.setId(r.id);
  std::visit(
      plimbar::Overloaded{
          [&](const op::ListDir& o) { b.setListDir(text(o.path)); },
          [&](const op::Mkdir& o) { b.setMkdir(text(o.path)); },
          [&](const op::Rename& o) {
            auto p = b.initRename();
            p.setFrom(text(o.from));
            p.setTo(text(o.to));
          },
          [&](const op::Remove& o) {
            auto p = b.initRemove();
            p.setPath(text(o.path));
            p.setRecursive(o.recursive);
          },
          [&](const op::Trash& o) { b.setTrash(text(o.path)); },
          [&](const op::Read& o) {
            auto p = b.initRead();
            p.setPath(text(o.path));
            p.setCap(o.cap);
          },
          [&](const op::Write& o) {
            auto p = b.initWrite();
            p.setPath(text(o.path));
            set_blob(
                p, o.data, [&](auto orphan) { p.adoptData(std::move(orphan)); },
                [&](auto d) { p.setData(d); });
          },
          [&](const op::Caps&) { b.setCaps(); },
          [&](const op::Render& o) {
            auto p = b.initRender();
            p.setInputSegment(text(o.input_segment));
            p.setInputLength(o.input_length);
            p.setOutputSegment(text(o.output_segment));
            p.setOutputCapacity(o.output_capacity);
            p.setFilePath(text(o.file_path));
          },
          [&](const op::RenderLevel& o) {
            auto p = b.initRenderLevel();
            p.setLevel(o.level);
            p.setOutputSegment(text(o.output_segment));
            p.setOutputCapacity(o.output_capacity);
          },
          [&](const op::RenderRegion& o) {
            auto p = b.initRenderRegion();
            p.setLevel(o.level);
            p.setX(o.x);
            p.setY(o.y);
            p.setWidth(o.width);
            p.setHeight(o.height);
            p.setOutputSegment(text(o.output_segment));
            p.setOutputCapacity(o.output_capacity);
          },
          [&](const op::ReadRange& o) {
            auto p = b.initReadRange();
            p.setPath(text(o.path));
            p.setOffset(o.offset);
            p.setLength(o.length);
          },
          [&](const op::WriteChunk& o) {
            auto p = b.initWriteChunk();
            p.setPath(text(o.path));
            p.setOffset(o.offset);
            set_blob(
                p, o.data, [&](auto orphan) { p.adoptData(std::move(orphan)); },
                [&](auto d) { p.setData(d); });
          },
          [&](const op::Pack& o) {
            auto p = b.initPack();
            p.setLevel(o.level);
            p.setEncryptNames(o.encrypt_names);
            p.setProgress(o.progress);
            p.setVolumeSize(o.volume_size);
            p.setTarget(text(o.target));
            fill_pack_entries(p.initEntries(static_cast<unsigned>(o.entries.size())), o.entries);
            p.setPassword(text(o.password));
          },
          [&](const op::Unlock& o) { b.setUnlock(text(o.password)); },
          [&](const op::Stat& o) { b.setStat(text(o.path)); },
          [&](const op::OpenStream& o) { b.setOpenStream(text(o.path)); },
          [&](const op::ReadStream& o) {
            // This member only sets the tag. The id travels in the streamId field, which
            // CloseStream uses as well.
            b.setReadStream();
            b.setStreamId(o.stream_id);
          },
          [&](const op::CloseStream& o) {
            b.setCloseStream();
            b.setStreamId(o.stream_id);
          },
          [&](const op::Upload& o) {
            auto p = b.initUpload();
            p.setLocalPath(text(o.local_path));
            p.setPath(text(o.path));
            p.setOffset(o.offset);
            p.setSize(o.size);
          },
          [&](const op::Download& o) {
            auto p = b.initDownload();
            p.setPath(text(o.path));
            p.setLocalPath(text(o.local_path));
            p.setOffset(o.offset);
            p.setLength(o.length);
          },
          [&](const op::StatTree& o) { b.setStatTree(text(o.path)); },
          [&](const op::AddLocal& o) {
            auto p = b.initAddLocal();
            p.setProgress(o.progress);
            fill_pack_entries(p.initEntries(static_cast<unsigned>(o.entries.size())), o.entries);
          },
      },
      r.op);
}

// Counterpart of decode_reply. The id is copied from the response as given, since it is what ties
// an answer to its request.
void fill_response(s::Response::Builder b, const Response& r) {
  b.setId(r.id);
  std::visit(plimbar::Overloaded{
                 [&](const reply::Ok&) { b.setOk(); },
                 [&](const reply::Error& e) {
                   auto p = b.initError();
                   // Sent as a plain number; decode_reply checks its range before turning it back
                   // into an ErrorCode.
                   p.setCode(static_cast<std::uint16_t>(e.code));
                   p.setMessage(text(e.message));
                 },
                 [&](const reply::Entries& e) {
                   auto list = b.initEntries(static_cast<unsigned>(e.entries.size()));
                   for (unsigned i = 0; i < e.entries.size(); ++i)
                     fill_entry(list[i], e.entries[i]);
                 },
                 [&](const reply::Bytes& e) {
                   set_blob(
                       b, e.data, [&](auto orphan) { b.adoptBytes(std::move(orphan)); },
                       [&](auto d) { b.setBytes(d); });
                 },
                 [&](const reply::Caps& e) {
                   auto p = b.initCaps();
                   const Caps& c = e.caps;
                   p.setWritable(c.writable);
                   p.setTrash(c.trash);
                   p.setSetPerms(c.set_perms);
                   p.setMkdir(c.mkdir);
                   p.setWriteChunk(c.write_chunk);
                   p.setLocked(c.locked);
                   p.setRandomRead(c.random_read);
                   p.setReadStream(c.read_stream);
                   p.setLocalTransfer(c.local_transfer);
                   p.setStatTree(c.stat_tree);
                   p.setAddLocal(c.add_local);
                 },
                 [&](const reply::Rendered& e) {
                   // Rendered and StreamId both send their number in the value field, so only the
                   // tag tells a length from a stream id.
                   b.setRendered();
                   b.setValue(e.length);
                 },
                 [&](const reply::Entry& e) { fill_entry(b.initEntry(), e.entry); },
                 [&](const reply::StreamId& e) {
                   b.setStreamId();
                   b.setValue(e.id);
                 },
                 [&](const reply::TreeStats& e) {
                   auto p = b.initTreeStats();
                   p.setTotalBytes(e.total_bytes);
                   p.setFileCount(e.file_count);
                 },
             },
             r.reply);
}

// Fills mb with the whole message but sends nothing. Large blobs may still point into the message,
// so it has to outlive the use of mb's segments.
void build(capnp::MessageBuilder& mb, const WireMessage& message) {
  auto root = mb.initRoot<s::WireMessage>();
  std::visit(plimbar::Overloaded{
                 [&](const Hello& h) {
                   auto b = root.initHello();
                   b.setVersion(h.version);
                   b.setId(text(h.id));
                 },
                 [&](const Request& r) { fill_request(root.initRequest(), r); },
                 [&](const Response& r) { fill_response(root.initResponse(), r); },
                 [&](const Progress& p) {
                   auto b = root.initProgress();
                   b.setId(p.id);
                   b.setDone(p.done);
                   b.setMessage(text(p.message));
                 },
             },
             message);
}

// The segment table: count - 1, one size per segment, padded to a whole word.
std::vector<std::uint32_t> segment_table(kj::ArrayPtr<const kj::ArrayPtr<const capnp::word>> segs) {
  std::vector<std::uint32_t> table;
  table.reserve(segs.size() + 2);
  // Needs at least one segment, as the count is stored less one. Two segments of 5 and 3 words
  // give 1, 5, 3 and a padding 0, which is 16 bytes.
  table.push_back(static_cast<std::uint32_t>(segs.size() - 1));
  for (auto& seg : segs)
    table.push_back(static_cast<std::uint32_t>(seg.size()));
  if (table.size() % 2 != 0) table.push_back(0);
  return table;
}

// ---------------------------------------------------------------- decoding

struct DecodeFailure {
  // Thrown by fail from any depth of the decoders and caught in decode_segments, so the readers in
  // between can return plain values.
  WireError error;
};

// Being noreturn, it can end a function that returns a value, as after the switches below.
[[noreturn]] void fail(WireError::Kind kind, std::string message, std::uint64_t value = 0) {
  throw DecodeFailure{WireError{kind, std::move(message), value, 0}};
}

// Cap'n Proto does not check that text is UTF-8, so text fields are read through here. One bad
// string rejects the whole message.
std::string read_text(capnp::Text::Reader t) {
  std::string_view view(t.begin(), t.size());
  if (!plimbar::is_valid_utf8(view))
    fail(WireError::Kind::InvalidUtf8, std::string(INVALID_UTF8_TEXT));
  return std::string(view);
}

// Copies the bytes out, because the reader's memory is gone once the message has been decoded.
Bytes read_data(capnp::Data::Reader d) {
  return Bytes(d.begin(), d.end());
}

template <class ListReader>
std::vector<PackEntry> read_pack_entries(ListReader list) {
  std::vector<PackEntry> out;
  // The count comes from the sender, so at most 4096 places are reserved up front; a longer list
  // grows as its entries are read.
  out.reserve(std::min<std::size_t>(list.size(), 4096));
  for (auto e : list)
    out.push_back({read_text(e.getLocalPath()), read_text(e.getArchiveName())});
  return out;
}

Entry read_entry_struct(s::Entry::Reader r) {
  Entry e;
  e.name = read_text(r.getName());
  e.is_dir = r.getIsDir();
  e.is_symlink = r.getIsSymlink();
  e.mode = r.getMode();
  e.size = r.getSize();
  // Without the flag the time is left unset, whatever number the field holds.
  if (r.getHasMtime()) e.mtime = r.getMtime();
  return e;
}

// Reads the active union member into the matching operation. The braces fill fields by position,
// so their order has to follow the declaration of each op type.
Op decode_op_struct(s::Request::Reader r) {
  // Kept as a number for the error below, where the tag has no enumerator to name it.
  const auto tag = static_cast<std::uint16_t>(r.which());
  using W = s::Request::Which;
  // There is no default case: a tag the schema does not know falls out of the switch and reaches
  // the fail after it.
  switch (r.which()) {
    case W::LIST_DIR:
      return op::ListDir{read_text(r.getListDir())};
    case W::MKDIR:
      return op::Mkdir{read_text(r.getMkdir())};
    case W::RENAME: {
      auto p = r.getRename();
      return op::Rename{read_text(p.getFrom()), read_text(p.getTo())};
    }
    case W::REMOVE: {
      auto p = r.getRemove();
      return op::Remove{read_text(p.getPath()), p.getRecursive()};
    }
    case W::TRASH:
      return op::Trash{read_text(r.getTrash())};
    case W::READ: {
      auto p = r.getRead();
      return op::Read{read_text(p.getPath()), p.getCap()};
    }
    case W::WRITE: {
      auto p = r.getWrite();
      return op::Write{read_text(p.getPath()), read_data(p.getData())};
    }
    case W::CAPS:
      return op::Caps{};
    case W::RENDER: {
      auto p = r.getRender();
      return op::Render{read_text(p.getInputSegment()), p.getInputLength(),
                        read_text(p.getOutputSegment()), p.getOutputCapacity(),
                        read_text(p.getFilePath())};
    }
    case W::READ_RANGE: {
      auto p = r.getReadRange();
      return op::ReadRange{read_text(p.getPath()), p.getOffset(), p.getLength()};
    }
    case W::WRITE_CHUNK: {
      auto p = r.getWriteChunk();
      return op::WriteChunk{read_text(p.getPath()), p.getOffset(), read_data(p.getData())};
    }
    case W::PACK: {
      auto p = r.getPack();
      op::Pack o;
      o.level = p.getLevel();
      o.encrypt_names = p.getEncryptNames();
      o.progress = p.getProgress();
      o.volume_size = p.getVolumeSize();
      o.target = read_text(p.getTarget());
      o.entries = read_pack_entries(p.getEntries());
      o.password = read_text(p.getPassword());
      return o;
    }
    case W::UNLOCK:
      return op::Unlock{read_text(r.getUnlock())};
    case W::STAT:
      return op::Stat{read_text(r.getStat())};
    case W::OPEN_STREAM:
      return op::OpenStream{read_text(r.getOpenStream())};
    case W::READ_STREAM:
      return op::ReadStream{r.getStreamId()};
    case W::CLOSE_STREAM:
      return op::CloseStream{r.getStreamId()};
    case W::UPLOAD: {
      auto p = r.getUpload();
      return op::Upload{read_text(p.getLocalPath()), read_text(p.getPath()), p.getOffset(),
                        p.getSize()};
    }
    case W::DOWNLOAD: {
      auto p = r.getDownload();
      return op::Download{read_text(p.getPath()), read_text(p.getLocalPath()), p.getOffset(),
                          p.getLength()};
    }
    case W::STAT_TREE:
      return op::StatTree{read_text(r.getStatTree())};
    case W::ADD_LOCAL: {
      auto p = r.getAddLocal();
      return op::AddLocal{p.getProgress(), read_pack_entries(p.getEntries())};
    }
    case W::RENDER_LEVEL: {
      auto p = r.getRenderLevel();
      return op::RenderLevel{p.getLevel(), read_text(p.getOutputSegment()), p.getOutputCapacity()};
    }
    case W::RENDER_REGION: {
      auto p = r.getRenderRegion();
      return op::RenderRegion{p.getLevel(),         p.getX(),      p.getY(),
                              p.getWidth(),         p.getHeight(), read_text(p.getOutputSegment()),
                              p.getOutputCapacity()};
    }
  }
  // The tag goes into the error's value as well as its text, so a caller can read it without
  // parsing the message.
  fail(WireError::Kind::NotInSchema, "operation tag not in schema: " + std::to_string(tag), tag);
}

// Mirrors fill_response, and like the operation decoder it throws on a tag the schema does not
// know.
Reply decode_reply(s::Response::Reader r) {
  const auto tag = static_cast<std::uint16_t>(r.which());
  using W = s::Response::Which;
  switch (r.which()) {
    case W::OK:
      return reply::Ok{};
    case W::ERROR: {
      auto p = r.getError();
      const std::uint16_t code = p.getCode();
      // PermissionDenied serves as the highest valid code. A code added after it in the enum would
      // be refused here until this bound moves too.
      if (code > static_cast<std::uint16_t>(ErrorCode::PermissionDenied))
        fail(WireError::Kind::NotInSchema, "error code not in schema: " + std::to_string(code),
             code);
      return reply::Error{static_cast<ErrorCode>(code), read_text(p.getMessage())};
    }
    case W::ENTRIES: {
      auto list = r.getEntries();
      // Checked before any entry is read, so an oversized listing is turned down without building
      // its entries.
      if (list.size() > MAX_ENTRIES)
        fail(WireError::Kind::Decode, "listing has " + std::to_string(list.size()) +
                                          " entries, more than the limit of " +
                                          std::to_string(MAX_ENTRIES));
      reply::Entries out;
      out.entries.reserve(std::min<std::size_t>(list.size(), 4096));
      for (auto e : list)
        out.entries.push_back(read_entry_struct(e));
      return out;
    }
    case W::BYTES:
      return reply::Bytes{read_data(r.getBytes())};
    case W::CAPS: {
      auto p = r.getCaps();
      Caps c;
      c.writable = p.getWritable();
      c.trash = p.getTrash();
      c.set_perms = p.getSetPerms();
      c.mkdir = p.getMkdir();
      c.write_chunk = p.getWriteChunk();
      c.locked = p.getLocked();
      c.random_read = p.getRandomRead();
      c.read_stream = p.getReadStream();
      c.local_transfer = p.getLocalTransfer();
      c.stat_tree = p.getStatTree();
      c.add_local = p.getAddLocal();
      return reply::Caps{c};
    }
    case W::RENDERED:
      return reply::Rendered{r.getValue()};
    case W::ENTRY:
      return reply::Entry{read_entry_struct(r.getEntry())};
    case W::STREAM_ID:
      return reply::StreamId{r.getValue()};
    case W::TREE_STATS: {
      auto p = r.getTreeStats();
      return reply::TreeStats{p.getTotalBytes(), p.getFileCount()};
    }
  }
  fail(WireError::Kind::NotInSchema, "reply tag not in schema: " + std::to_string(tag), tag);
}

// Entry point of the decoding: picks the message kind and hands requests and replies to their own
// decoders. The result owns its data and does not refer to the reader.
WireMessage decode_root(s::WireMessage::Reader root) {
  const auto tag = static_cast<std::uint16_t>(root.which());
  using W = s::WireMessage::Which;
  switch (root.which()) {
    case W::HELLO: {
      auto h = root.getHello();
      return Hello{h.getVersion(), read_text(h.getId())};
    }
    case W::REQUEST: {
      auto r = root.getRequest();
      return Request{r.getId(), decode_op_struct(r)};
    }
    case W::RESPONSE: {
      auto r = root.getResponse();
      return Response{r.getId(), decode_reply(r)};
    }
    case W::PROGRESS: {
      auto p = root.getProgress();
      return Progress{p.getId(), p.getDone(), read_text(p.getMessage())};
    }
  }
  fail(WireError::Kind::NotInSchema, "message tag not in schema: " + std::to_string(tag), tag);
}

// ---------------------------------------------------------------- socket I/O

WireError io_error(const char* what, int err) {
  // An err of 0 stands for failures that have no errno, such as an early end of the stream; the
  // text then gets no system message.
  WireError e{WireError::Kind::Io, std::string(what), 0, err};
  if (err != 0) e.message += std::string(": ") + std::strerror(err);
  return e;
}

// Repeats until all len bytes are out, since one call may take only part of them. After an error
// some bytes may already have been sent, so the stream can be left in the middle of a message.
plimbar::expected<void, WireError> send_all(int fd, const void* buf, std::size_t len) {
  const auto* p = static_cast<const std::uint8_t*>(buf);
  bool use_write = false;
  while (len > 0) {
    // MSG_NOSIGNAL makes a closed peer show up as EPIPE instead of raising SIGPIPE. write has no
    // such flag, so for a pipe the process itself has to ignore the signal.
    ssize_t n = use_write ? ::write(fd, p, len) : ::send(fd, p, len, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The descriptor is not a socket, for example a pipe, so the same bytes are tried again with
      // write, which is then kept for the rest of this call.
      if (errno == ENOTSOCK && !use_write) {
        use_write = true;
        continue;
      }
      return unexpected(io_error("send failed", errno));
    }
    if (n == 0) return unexpected(io_error("send wrote zero bytes", 0));
    p += n;
    len -= static_cast<std::size_t>(n);
  }
  return {};
}

// Reads exactly len bytes. `got_eof` tells whether the stream ended before any byte.
plimbar::expected<void, WireError> recv_exact(int fd, void* buf, std::size_t len) {
  auto* p = static_cast<std::uint8_t*>(buf);
  while (len > 0) {
    ssize_t n = ::read(fd, p, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(io_error("receive failed", errno));
    }
    // Callers have already read the start of a message at this point, so the end of the stream
    // here is an error and not a normal close.
    if (n == 0) return unexpected(io_error("stream ended inside a message", 0));
    p += n;
    len -= static_cast<std::size_t>(n);
  }
  return {};
}

// Puts the value together byte by byte, so neither the alignment of p nor the host's byte order
// matters. The bytes 02 01 00 00 give 258.
std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}

// Checks the first word of a segment table; returns the segment count.
plimbar::expected<std::uint32_t, WireError> check_count(std::uint32_t field) {
  // Widened before adding, as 0xFFFFFFFF + 1 would wrap to 0 in 32 bits. A field of 0 means one
  // segment, so a count of zero can come about only through that wrap.
  const std::uint64_t count = std::uint64_t(field) + 1;
  if (field == 0xFFFFFFFFu || count > MAX_SEGMENTS)
    return unexpected(WireError{WireError::Kind::Framing,
                                "segment table declares " +
                                    std::to_string(field == 0xFFFFFFFFu ? 0 : count) +
                                    " segments (allowed 1 to " + std::to_string(MAX_SEGMENTS) + ")",
                                0, 0});
  return static_cast<std::uint32_t>(count);
}

// Adds up in 64 bits, so large 32-bit sizes cannot wrap round to a small total that would pass the
// limit.
plimbar::expected<std::uint64_t, WireError> check_total(const std::vector<std::uint32_t>& sizes) {
  std::uint64_t total = 0;
  for (auto s : sizes)
    total += s;
  if (total > MAX_MESSAGE_WORDS)
    return unexpected(WireError{WireError::Kind::Framing,
                                "message of " + std::to_string(total) +
                                    " words exceeds the limit of " +
                                    std::to_string(MAX_MESSAGE_WORDS) + " words",
                                0, 0});
  return total;
}

}  // namespace

// ---------------------------------------------------------------- public

std::uint16_t Caps::to_bits() const {
  // The position in this array is the bit number, and from_bits relies on the same order. Moving
  // an entry changes the meaning of stored or sent bits.
  const bool f[COUNT] = {writable,    trash,       set_perms,      mkdir,     write_chunk, locked,
                         random_read, read_stream, local_transfer, stat_tree, add_local};
  std::uint16_t bits = 0;
  // With only writable and write_chunk set, bits 0 and 4 give 17.
  for (std::size_t i = 0; i < COUNT; ++i)
    if (f[i]) bits |= std::uint16_t(1u << i);
  return bits;
}

// Fills the fields by position, so the declaration order of Caps must match the array in to_bits.
// Bits above 10 are ignored.
Caps Caps::from_bits(std::uint16_t bits) {
  auto b = [&](int i) { return ((bits >> i) & 1) != 0; };
  return Caps{b(0), b(1), b(2), b(3), b(4), b(5), b(6), b(7), b(8), b(9), b(10)};
}

// Maps the position in the variant to the schema's tag. Positions 0 to 8 stay as they are, 11
// becomes 9 and the last one, 22, becomes 20, which leaves 21 and 22 free for the two moved
// operations.
std::uint16_t op_wire_tag(const Op& op) {
  const auto i = static_cast<std::uint16_t>(op.index());
  // Declaration order 9 and 10 (RenderLevel, RenderRegion) travel as 21 and 22;
  // everything after them moves down by two.
  if (i == 9) return 21;
  if (i == 10) return 22;
  return i > 10 ? static_cast<std::uint16_t>(i - 2) : i;
}

// Looked up by variant position, not by wire tag. The views point to static text and stay valid.
std::string_view op_name(const Op& op) {
  static constexpr std::string_view names[] = {
      "list_dir",     "mkdir",  "rename",   "remove",       "trash",         "read",
      "write",        "caps",   "render",   "render_level", "render_region", "read_range",
      "write_chunk",  "pack",   "unlock",   "stat",         "open_stream",   "read_stream",
      "close_stream", "upload", "download", "stat_tree",    "add_local"};
  // Catches a missing or extra name but not a wrong order, so a new operation needs its name at
  // the same position as in the variant.
  static_assert(std::size(names) == std::variant_size_v<Op>);
  return names[op.index()];
}

std::string_view reply_name(const Reply& reply) {
  static constexpr std::string_view names[] = {"Ok",       "Error", "Entries",  "Bytes",    "Caps",
                                               "Rendered", "Entry", "StreamId", "TreeStats"};
  static_assert(std::size(names) == std::variant_size_v<Reply>);
  return names[reply.index()];
}

// Builds the framed form in one buffer, the layout that decode_framed takes apart. The limits on
// segments and words are checked on the decoding side.
Bytes encode_message(const WireMessage& message) {
  capnp::MallocMessageBuilder mb;
  build(mb, message);
  // These point into mb and possibly into the message's own blobs, so both must stay alive until
  // the copying is done.
  auto segs = mb.getSegmentsForOutput();
  auto table = segment_table(segs);
  // One segment of 3 words gives a table of 2 entries, 8 bytes, plus 24 bytes of content: 32 in
  // all.
  std::size_t total = table.size() * 4;
  for (auto& seg : segs)
    total += seg.size() * sizeof(capnp::word);
  Bytes out(total);
  std::uint8_t* p = out.data();
  std::memcpy(p, table.data(), table.size() * 4);
  p += table.size() * 4;
  for (auto& seg : segs) {
    std::memcpy(p, seg.begin(), seg.size() * sizeof(capnp::word));
    p += seg.size() * sizeof(capnp::word);
  }
  return out;
}

// Shared last step of decode_framed and read_plugin_message. It takes segments whose framing has
// been checked and returns either a complete message or one error. The segments need to live only
// for the length of the call.
plimbar::expected<WireMessage, WireError> decode_segments(
    std::span<const std::span<const std::uint64_t>> segments) {
  std::vector<kj::ArrayPtr<const capnp::word>> segs;
  segs.reserve(segments.size());
  for (auto s : segments)
    segs.emplace_back(reinterpret_cast<const capnp::word*>(s.data()), s.size());
  capnp::ReaderOptions options;
  // Cap'n Proto counts words each time they are reached, so a small message whose pointers lead to
  // the same data again and again still runs into this limit. The nesting limit does the same for
  // depth.
  options.traversalLimitInWords = MAX_MESSAGE_WORDS;
  options.nestingLimit = MAX_NESTING;
  try {
    capnp::SegmentArrayMessageReader reader(
        kj::ArrayPtr<const kj::ArrayPtr<const capnp::word>>(segs.data(), segs.size()), options);
    return decode_root(reader.getRoot<s::WireMessage>());
  } catch (DecodeFailure& f) {
    return unexpected(std::move(f.error));
  } catch (kj::Exception& e) {
    return unexpected(
        WireError{WireError::Kind::Decode, std::string(e.getDescription().cStr()), 0, 0});
  }
}

// Expects exactly one message in the buffer. Too few bytes give an Io error and extra ones a
// Framing error, so a caller can tell an incomplete message from a malformed one.
plimbar::expected<WireMessage, WireError> decode_framed(std::span<const std::uint8_t> bytes) {
  auto short_input = [] {
    return unexpected(WireError{WireError::Kind::Io, "message is cut short", 0, 0});
  };
  // The smallest table is 8 bytes: the count field and the size of the first segment.
  if (bytes.size() < 8) return short_input();
  auto count = check_count(le32(bytes.data()));
  if (!count) return unexpected(count.error());
  // Rounds the table up to a whole word: 1 segment takes 8 bytes, while 2 segments need 12 and
  // take 16.
  const std::size_t table_bytes = (4 + 4 * std::size_t(*count) + 7) / 8 * 8;
  if (bytes.size() < table_bytes) return short_input();
  std::vector<std::uint32_t> sizes(*count);
  for (std::uint32_t i = 0; i < *count; ++i)
    sizes[i] = le32(bytes.data() + 4 + 4 * i);
  // Has to come before the buffer is allocated, as the sizes are only claims made by the input.
  auto total = check_total(sizes);
  if (!total) return unexpected(total.error());
  if (bytes.size() - table_bytes != *total * 8) {
    if (bytes.size() - table_bytes < *total * 8) return short_input();
    return unexpected(WireError{WireError::Kind::Framing, "bytes after the message", 0, 0});
  }
  // Copy into aligned words: the input buffer may have any alignment.
  std::vector<std::uint64_t> words(*total);
  // Skipped for an empty message, where data() may be null, which memcpy does not allow even for
  // zero bytes.
  if (*total) std::memcpy(words.data(), bytes.data() + table_bytes, *total * 8);
  std::vector<std::span<const std::uint64_t>> segs;
  std::size_t at = 0;
  for (auto s : sizes) {
    segs.emplace_back(words.data() + at, s);
    at += s;
  }
  return decode_segments(segs);
}

// Sends the segments straight from the builder's memory and not through one joined buffer as
// encode_message does. The limits are checked before the first byte goes out.
plimbar::expected<void, WireError> write_message(int fd, const WireMessage& message) {
  capnp::MallocMessageBuilder mb;
  build(mb, message);
  auto segs = mb.getSegmentsForOutput();
  auto table = segment_table(segs);
  // A message the peer's reader would refuse is not sent at all: the peer would take the
  // refusal for a broken connection, and nothing of it on the socket keeps the stream usable.
  if (auto count = check_count(table[0]); !count) return unexpected(count.error());
  // The range takes just the sizes, leaving out the count in front and any padding at the end.
  if (auto total = check_total(
          std::vector<std::uint32_t>(table.begin() + 1, table.begin() + 1 + segs.size()));
      !total)
    return unexpected(total.error());
  // The first word of the table, then the rest of it, then each segment.
  if (auto r = send_all(fd, table.data(), 8); !r) return r;
  // The table length is even, so more than 2 entries means there is more than one segment; a
  // single one fits in the 8 bytes already sent.
  if (table.size() > 2)
    if (auto r = send_all(fd, table.data() + 2, (table.size() - 2) * 4); !r) return r;
  // An error from here on leaves a partial message on the stream, and the peer would take whatever
  // is sent next as the rest of it.
  for (auto& seg : segs)
    if (auto r = send_all(fd, seg.begin(), seg.size() * sizeof(capnp::word)); !r) return r;
  return {};
}

// Blocks until one whole message has arrived. A stream that ends before the first byte gives
// EndOfStream, while an end anywhere later is an error.
ReadResult read_plugin_message(int fd) {
  std::uint8_t head[8];
  std::size_t got = 0;
  while (got == 0) {
    // Asks for 8 bytes at most, the length of the smallest table, so it cannot take bytes that
    // belong to the next message.
    ssize_t n = ::read(fd, head, sizeof head);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(io_error("receive failed", errno));
    }
    if (n == 0) return std::variant<WireMessage, EndOfStream>(EndOfStream{});
    got = static_cast<std::size_t>(n);
  }
  // A read may return less than was asked for: after 3 bytes, the other 5 are fetched here.
  if (got < 8)
    if (auto r = recv_exact(fd, head + got, 8 - got); !r) return unexpected(r.error());
  auto count = check_count(le32(head));
  if (!count) return unexpected(count.error());
  std::vector<std::uint32_t> sizes(*count);
  sizes[0] = le32(head + 4);
  // Two segments leave one size and a padding word to read, three leave two sizes and no padding;
  // both tables are 16 bytes long.
  if (*count > 1) {
    // The other sizes, plus the padding word when the count is even.
    const std::size_t rest = (*count - 1) + (*count % 2 == 0 ? 1 : 0);
    std::vector<std::uint32_t> buf(rest);
    if (auto r = recv_exact(fd, buf.data(), rest * 4); !r) return unexpected(r.error());
    for (std::uint32_t i = 1; i < *count; ++i)
      sizes[i] = buf[i - 1];
  }
  // Refuses an oversized message before memory for it is allocated. Its content is then still
  // unread, so the stream is no longer at the start of a message.
  auto total = check_total(sizes);
  if (!total) return unexpected(total.error());
  // Not zeroed first: every word is received into.
  const auto words = std::make_unique_for_overwrite<std::uint64_t[]>(*total);
  if (*total)
    if (auto r = recv_exact(fd, words.get(), *total * 8); !r) return unexpected(r.error());
  // Views into words, one after another in table order. The buffer is freed on return, which is
  // fine because the decoded message holds copies.
  std::vector<std::span<const std::uint64_t>> segs;
  std::size_t at = 0;
  for (auto s : sizes) {
    segs.emplace_back(words.get() + at, s);
    at += s;
  }
  auto msg = decode_segments(segs);
  // By now all bytes of the message have been read, so after a decoding error the stream stands at
  // the start of the next one, unlike after a framing or Io error.
  if (!msg) return unexpected(std::move(msg.error()));
  return std::variant<WireMessage, EndOfStream>(std::move(*msg));
}

}  // namespace plugin_protocol
