#pragma once
// The plugin wire protocol: in-memory messages, their Cap'n Proto encoding and the
// stream framing used on the socket between a host and a plugin process.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <plimbar/expected.hpp>

namespace plugin_protocol {

inline constexpr std::uint32_t PROTOCOL_VERSION = 1;

// Reader limits; both sides rely on them.
inline constexpr std::uint32_t MAX_SEGMENTS = 511;
inline constexpr std::uint64_t MAX_MESSAGE_WORDS = 8'388'608;  // 64 MiB
inline constexpr int MAX_NESTING = 64;
// Longest listing a reader accepts. A longer one is an error rather than a silent cut:
// a cut listing would make a later move or delete act on part of a folder.
inline constexpr std::size_t MAX_ENTRIES = 500'000;

using Bytes = std::vector<std::uint8_t>;

enum class ErrorCode : std::uint16_t {
  Other = 0,
  NotFound = 1,
  WrongType = 2,
  AlreadyExists = 3,
  ReadOnly = 4,
  Unsupported = 5,
  TooLarge = 6,
  Locked = 7,
  WrongPassword = 8,
  PermissionDenied = 9,
};

// What a store can do; flag i travels as bit i.
struct Caps {
  bool writable = false;
  bool trash = false;
  bool set_perms = false;
  bool mkdir = false;
  bool write_chunk = false;
  bool locked = false;
  bool random_read = false;
  bool read_stream = false;
  bool local_transfer = false;
  bool stat_tree = false;
  bool add_local = false;

  static constexpr std::size_t COUNT = 11;
  std::uint16_t to_bits() const;
  static Caps from_bits(std::uint16_t bits);
  bool operator==(const Caps&) const = default;
};

struct PackEntry {
  std::string local_path;
  std::string archive_name;
  bool operator==(const PackEntry&) const = default;
};

// How a removal treats a folder: `Single` removes a file, a link or an empty folder and
// refuses a folder that holds anything; `Recursive` removes the folder with all it holds. The
// Remove request carries it as its `recursive` flag.
enum class RemoveMode { Single, Recursive };

struct Entry {
  std::string name;
  std::uint64_t size = 0;
  std::optional<std::int64_t> mtime;
  std::uint32_t mode = 0;
  bool is_dir = false;
  bool is_symlink = false;
  bool operator==(const Entry&) const = default;
};

namespace op {
struct ListDir {
  std::string path;
  bool operator==(const ListDir&) const = default;
};
struct Mkdir {
  std::string path;
  bool operator==(const Mkdir&) const = default;
};
struct Rename {
  std::string from, to;
  bool operator==(const Rename&) const = default;
};
struct Remove {
  std::string path;
  bool recursive = false;
  bool operator==(const Remove&) const = default;
};
struct Trash {
  std::string path;
  bool operator==(const Trash&) const = default;
};
struct Read {
  std::string path;
  std::uint64_t cap = 0;
  bool operator==(const Read&) const = default;
};
struct Write {
  std::string path;
  Bytes data;
  bool operator==(const Write&) const = default;
};
struct Caps {
  bool operator==(const Caps&) const = default;
};
struct Render {
  std::string input_segment;
  std::uint64_t input_length = 0;
  std::string output_segment;
  std::uint64_t output_capacity = 0;
  std::string file_path;
  bool operator==(const Render&) const = default;
};
struct RenderLevel {
  std::uint32_t level = 0;
  std::string output_segment;
  std::uint64_t output_capacity = 0;
  bool operator==(const RenderLevel&) const = default;
};
struct RenderRegion {
  std::uint32_t level = 0, x = 0, y = 0, width = 0, height = 0;
  std::string output_segment;
  std::uint64_t output_capacity = 0;
  bool operator==(const RenderRegion&) const = default;
};
struct ReadRange {
  std::string path;
  std::uint64_t offset = 0, length = 0;
  bool operator==(const ReadRange&) const = default;
};
struct WriteChunk {
  std::string path;
  std::uint64_t offset = 0;
  Bytes data;
  bool operator==(const WriteChunk&) const = default;
};
struct Pack {
  std::uint32_t level = 0;
  bool encrypt_names = false;
  bool progress = false;
  std::uint64_t volume_size = 0;
  std::string target;
  std::vector<PackEntry> entries;
  std::string password;
  bool operator==(const Pack&) const = default;
};
struct Unlock {
  std::string password;
  bool operator==(const Unlock&) const = default;
};
struct Stat {
  std::string path;
  bool operator==(const Stat&) const = default;
};
struct OpenStream {
  std::string path;
  bool operator==(const OpenStream&) const = default;
};
struct ReadStream {
  std::uint64_t stream_id = 0;
  bool operator==(const ReadStream&) const = default;
};
struct CloseStream {
  std::uint64_t stream_id = 0;
  bool operator==(const CloseStream&) const = default;
};
struct Upload {
  std::string local_path, path;
  std::uint64_t offset = 0, size = 0;
  bool operator==(const Upload&) const = default;
};
struct Download {
  std::string path, local_path;
  std::uint64_t offset = 0, length = 0;
  bool operator==(const Download&) const = default;
};
struct StatTree {
  std::string path;
  bool operator==(const StatTree&) const = default;
};
struct AddLocal {
  bool progress = false;
  std::vector<PackEntry> entries;
  bool operator==(const AddLocal&) const = default;
};
}  // namespace op

// Alternatives in declaration order; the index is used for time-out classes. The wire tag
// differs from the index from RenderLevel on (see op_wire_tag).
using Op =
    std::variant<op::ListDir, op::Mkdir, op::Rename, op::Remove, op::Trash, op::Read, op::Write,
                 op::Caps, op::Render, op::RenderLevel, op::RenderRegion, op::ReadRange,
                 op::WriteChunk, op::Pack, op::Unlock, op::Stat, op::OpenStream, op::ReadStream,
                 op::CloseStream, op::Upload, op::Download, op::StatTree, op::AddLocal>;

std::uint16_t op_wire_tag(const Op& op);
// Operation name as used in "<name> not supported" replies, e.g. "pack".
std::string_view op_name(const Op& op);

namespace reply {
struct Ok {
  bool operator==(const Ok&) const = default;
};
struct Error {
  ErrorCode code = ErrorCode::Other;
  std::string message;
  bool operator==(const Error&) const = default;
};
struct Entries {
  std::vector<Entry> entries;
  bool operator==(const Entries&) const = default;
};
struct Bytes {
  plugin_protocol::Bytes data;
  bool operator==(const Bytes&) const = default;
};
struct Caps {
  plugin_protocol::Caps caps;
  bool operator==(const Caps&) const = default;
};
struct Rendered {
  std::uint64_t length = 0;
  bool operator==(const Rendered&) const = default;
};
struct Entry {
  plugin_protocol::Entry entry;
  bool operator==(const Entry&) const = default;
};
struct StreamId {
  std::uint64_t id = 0;
  bool operator==(const StreamId&) const = default;
};
struct TreeStats {
  std::uint64_t total_bytes = 0, file_count = 0;
  bool operator==(const TreeStats&) const = default;
};
}  // namespace reply

// Alternatives in wire-tag order.
using Reply = std::variant<reply::Ok, reply::Error, reply::Entries, reply::Bytes, reply::Caps,
                           reply::Rendered, reply::Entry, reply::StreamId, reply::TreeStats>;

// "Ok", "Error", "Entries", … as used in messages about unexpected replies.
std::string_view reply_name(const Reply& reply);

struct Hello {
  std::uint32_t version = PROTOCOL_VERSION;
  std::string id;
  bool operator==(const Hello&) const = default;
};
struct Request {
  std::uint64_t id = 0;
  Op op;
  bool operator==(const Request&) const = default;
};
struct Response {
  std::uint64_t id = 0;
  Reply reply;
  bool operator==(const Response&) const = default;
};
struct Progress {
  std::uint64_t id = 0;
  std::uint64_t done = 0;
  std::string message;
  bool operator==(const Progress&) const = default;
};

using WireMessage = std::variant<Hello, Request, Response, Progress>;

// Errors of reading or writing one message.
struct WireError {
  enum class Kind {
    Io,           // the socket failed, timed out, or the stream ended inside a message
    Framing,      // the segment table breaks a reader limit
    Decode,       // the Cap'n Proto reader refused the message
    NotInSchema,  // a union tag or error code outside the schema; `value` holds it
    InvalidUtf8,  // a Text field that is not valid UTF-8
  };
  Kind kind = Kind::Io;
  std::string message;
  std::uint64_t value = 0;
  int os_error = 0;  // errno for Kind::Io, when there is one
};

inline constexpr std::string_view INVALID_UTF8_TEXT = "text field is not valid UTF-8";

// The outcome of reading: a message, or the clean end of the stream.
struct EndOfStream {
  bool operator==(const EndOfStream&) const = default;
};
using ReadResult = plimbar::expected<std::variant<WireMessage, EndOfStream>, WireError>;

// Encodes one message with its segment table into one buffer.
Bytes encode_message(const WireMessage& message);

// Decodes the segments of one message (the words after the segment table).
plimbar::expected<WireMessage, WireError> decode_segments(
    std::span<const std::span<const std::uint64_t>> segments);

// Decodes one whole framed message held in memory; the buffer must hold exactly one message.
plimbar::expected<WireMessage, WireError> decode_framed(std::span<const std::uint8_t> bytes);

// Encodes and sends one framed message on a connected socket. Never raises SIGPIPE. A message
// over the reader's limits (segments, words) is refused with a Framing error before any byte
// is sent.
plimbar::expected<void, WireError> write_message(int fd, const WireMessage& message);

// Reads exactly one framed message; reads no byte beyond it.
ReadResult read_plugin_message(int fd);

}  // namespace plugin_protocol
