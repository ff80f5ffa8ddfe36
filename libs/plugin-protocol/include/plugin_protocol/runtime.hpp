#pragma once
// The plugin side of the protocol: start-up, the serve loop, write-manifest mode, the
// helpers shared by packing plugins and the read-stream machinery. A plugin program
// describes itself in a PluginProgram, implements RequestHandler and calls run_plugin.
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include <plimbar/expected.hpp>
#include <plugin_protocol/message_writer.hpp>
#include <plugin_protocol/wire.hpp>

namespace plugin_protocol {

// ---------------------------------------------------------------------------------------
// Program description and start-up

// What a plugin program does with each request; one instance per process, main thread only.
class RequestHandler {
 public:
  virtual ~RequestHandler() = default;
  // Answers one request; may send Progress through `sink`, never writes a Response itself.
  virtual Reply handle(std::uint64_t id, Op& op, const ProgressSink& sink) = 0;
};

// 19-character marker that a manifest template holds where the version text goes.
inline constexpr std::string_view VERSION_PLACEHOLDER = "@@PLIMBAR_VERSION@@";

// One manifest a program writes when started without arguments.
struct ManifestRecord {
  std::string file_name;           // empty: "<executable stem>.toml"
  std::string_view template_text;  // TOML holding `version = "<VERSION_PLACEHOLDER>"`
};

// Which command line the program takes after its socket name.
enum class PluginKind {
  Archive,  // <socket> <archive>; later arguments are ignored
  Network,  // <socket> <connection values...>; secrets one per line on standard input
  Preview,  // <socket>
};

// The arguments after the socket name, handed to the opening step.
struct PluginArguments {
  std::vector<std::string> values;   // Archive: exactly the path; Network: every value
  std::vector<std::string> secrets;  // Network only: standard input lines, in order
};

// Builds the plugin state from the arguments; runs after connecting, before Hello. An error
// text ends the process with the report "open <text>" and status 101.
using OpenStep = std::function<plimbar::expected<std::unique_ptr<RequestHandler>, std::string>(
    PluginArguments&)>;

// Everything run_plugin needs to know about one plugin program.
struct PluginProgram {
  std::string hello_id;                   // id sent in Hello, e.g. "zip"
  std::string usage;                      // e.g. "usage: zipwell <socket> <archive>"
  std::string version;                    // replaces VERSION_PLACEHOLDER, e.g. "1.4.4"
  std::vector<ManifestRecord> manifests;  // written in order by write-manifest mode
  PluginKind kind = PluginKind::Archive;  // shape of the command line
  std::size_t min_values = 1;             // Network: values required after the socket
  OpenStep open;                          // makes the request handler
};

// Makes the request handler of an archive from its path. An archive that does not open still
// gets a handler: it answers the requests with the failure.
using OpenArchive = std::function<std::unique_ptr<RequestHandler>(const std::string& archive)>;

// The description of an archive program (kind Archive) whose opening step hands the archive
// path to `open_archive`; the executable adds its version.
PluginProgram archive_program(std::string hello_id, std::string usage,
                              std::vector<ManifestRecord> manifests, OpenArchive open_archive);

// Exit statuses of a plugin process.
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_FAILURE_REPORT = 101;
inline constexpr int EXIT_MANIFEST_FAILED = 1;

// The whole program: write-manifest mode, usage check, connect, open, Hello, serve; returns
// the exit status (write-manifest mode exits by itself).
int run_plugin(int argc, char** argv, const PluginProgram& program);

// Connects to the host's abstract socket `name` (at most 107 bytes, no NUL); returns the
// blocking, close-on-exec descriptor or a description of the failure.
plimbar::expected<int, std::string> connect_host(std::string_view name);

// Serves requests on `fd` until a clean end of stream (success) or an error.
plimbar::expected<void, WireError> serve_connection(int fd, RequestHandler& handler);

// Write-manifest mode for the running executable; never returns (status 0 or 1).
[[noreturn]] void write_manifest(const std::vector<ManifestRecord>& records,
                                 std::string_view version);

// Writes each record beside the executable with the version filled in; returns 0 or 1.
int render_manifest(const std::vector<ManifestRecord>& records, std::string_view version,
                    std::string_view exe_path);

// Reads newline-separated lines from `fd` until end of file (secrets of network plugins).
std::vector<std::string> read_lines(int fd);

// ---------------------------------------------------------------------------------------
// Packing helpers

// Archive name in normal form ("a/b", no empty, "." or ".." parts), or the error reply.
plimbar::expected<std::string, reply::Error> check_pack_entry_name(std::string_view name);

// One item a pack walk hands to the plugin's adder.
struct LocalItem {
  enum class Kind { Dir, File };
  Kind kind = Kind::File;
  std::string archive_name;  // path inside the archive, UTF-8
  std::string local_path;    // raw local path bytes
  struct stat meta {};       // lstat of local_path
  bool is_dir() const { return kind == Kind::Dir; }
};

// The plugin's format-specific step: store one item, or return the error that ends the walk.
using LocalAdder = std::function<plimbar::expected<void, reply::Error>(const LocalItem&)>;

// Counts files handed over and sends at most one Progress per interval (the first always).
class ProgressThrottle {
 public:
  // No sink: counts only. `interval` is 100 ms normally.
  explicit ProgressThrottle(std::optional<ProgressSink> sink,
                            std::chrono::milliseconds interval = std::chrono::milliseconds(100));
  // Counts the file just handed over and maybe reports it.
  void tick(std::string_view archive_name);
  // Files counted so far.
  std::uint64_t count() const { return count_; }

 private:
  std::optional<ProgressSink> sink_;
  std::chrono::milliseconds interval_;
  std::uint64_t count_ = 0;
  std::optional<std::chrono::steady_clock::time_point> last_;
};

// Files a walk must never enter, by (device, inode): the archive being written and its temp.
class PackSkipSet {
 public:
  // Adds the file at `path` if it exists now.
  void add_path(const std::string& path);
  // Adds an open descriptor's file.
  void add_fd(int fd);
  // True when `meta` names one of the skipped files.
  bool contains(const struct stat& meta) const;

 private:
  std::vector<std::pair<dev_t, ino_t>> ids_;
};

// Walks `local_path` depth first (folder before contents, children sorted as bytes), handing
// folders and regular files to `adder`; links, FIFOs, sockets, devices and skipped files
// are left out.
plimbar::expected<void, reply::Error> collect_local_entries(const std::string& local_path,
                                                            const std::string& archive_name,
                                                            ProgressThrottle& throttle,
                                                            const LocalAdder& adder,
                                                            const PackSkipSet& skip = {});

// Error (code Locked) when the archive is encrypted and no password is held.
plimbar::expected<void, reply::Error> ensure_unlocked(bool encrypted,
                                                      const std::optional<std::string>& password);

// A local I/O error as an error reply (code Other, the system's description).
reply::Error io_error_reply(int errno_value);
// Same, from an error code.
reply::Error io_error_reply(const std::error_code& error);

// The file an archive written at `path` must replace: when `path` is a symbolic link (or a
// chain of them) the path it finally names, so that the new archive is written beside that
// file and renamed over it while the link stays; else `path` itself. A dangling link gives
// the missing file it names. Fails with ELOOP on a loop of links.
plimbar::expected<std::string, int> replace_target(const std::string& path);

// ---------------------------------------------------------------------------------------
// Read streams

// Largest chunk a stream worker sends.
inline constexpr std::size_t STREAM_CHUNK_SIZE = 262'144;
// Messages a stream channel holds before the worker waits.
inline constexpr std::size_t STREAM_CHANNEL_CAPACITY = 4;
// Streams one process keeps open at once; further opens are refused.
inline constexpr std::size_t MAX_OPEN_STREAMS = 32;
// Failure text a worker sends when the archive says the password is wrong.
inline constexpr std::string_view WRONG_PASSWORD_MARKER{"\0wrong-password", 15};

// A worker's failure, as text (WRONG_PASSWORD_MARKER for a wrong password).
struct StreamFailure {
  std::string text;
};
// What travels through a stream channel: a chunk of member bytes or a failure.
using StreamMessage = std::variant<Bytes, StreamFailure>;

namespace detail {
struct StreamChannelState;
}

// Worker end of a stream channel; closing it (destruction) marks the end of the member.
class StreamSender {
 public:
  StreamSender() = default;
  explicit StreamSender(std::shared_ptr<detail::StreamChannelState> state);
  StreamSender(StreamSender&&) noexcept = default;
  StreamSender& operator=(StreamSender&&) noexcept;
  ~StreamSender();
  // Queues a chunk, waiting while the channel is full; false when the reader is gone.
  bool send(Bytes chunk);
  // Queues a failure; false when the reader is gone.
  bool fail(std::string text);
  // Queues the wrong-password marker.
  bool fail_wrong_password() { return fail(std::string(WRONG_PASSWORD_MARKER)); }
  // Marks the end of the member now.
  void close();

 private:
  bool push(StreamMessage message);
  std::shared_ptr<detail::StreamChannelState> state_;
};

// Serve-loop end of a stream channel; dropping it makes the worker's next send fail.
class StreamReceiver {
 public:
  StreamReceiver() = default;
  explicit StreamReceiver(std::shared_ptr<detail::StreamChannelState> state);
  StreamReceiver(StreamReceiver&&) noexcept = default;
  StreamReceiver& operator=(StreamReceiver&&) noexcept;
  ~StreamReceiver();
  // Waits for the next message; nullopt when the worker has closed and nothing is left.
  std::optional<StreamMessage> receive();

 private:
  void close();
  std::shared_ptr<detail::StreamChannelState> state_;
};

// A bounded channel of `capacity` messages.
std::pair<StreamSender, StreamReceiver> make_stream_channel(
    std::size_t capacity = STREAM_CHANNEL_CAPACITY);

// Body of a stream worker: opens its own handle, sends chunks (at most STREAM_CHUNK_SIZE
// bytes each) until done, a failure, or a send returns false. The sender closes on return.
using StreamProducer = std::function<void(StreamSender&)>;

// Starts a thread running `producer` and returns the receiving end (throws if no thread).
StreamReceiver start_stream_worker(StreamProducer producer);

// Open streams of one plugin process and the replies of OpenStream/ReadStream/CloseStream.
class StreamTable {
 public:
  explicit StreamTable(std::size_t max_open = MAX_OPEN_STREAMS);
  // After the plugin's own checks: starts a worker, replies StreamId (ids from 1), or an
  // error reply when MAX_OPEN_STREAMS streams are open.
  Reply open(StreamProducer producer);
  // Op::ReadStream: next chunk, empty Bytes at the end, or the worker's failure as an error.
  Reply read(std::uint64_t stream_id);
  // Op::CloseStream: drops the stream; Ok also for unknown ids.
  Reply close(std::uint64_t stream_id);
  // Streams open now.
  std::size_t size() const { return streams_.size(); }
  // The id the next open hands out.
  std::uint64_t next_id() const { return next_id_; }

 private:
  std::size_t max_open_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, StreamReceiver> streams_;
};

// Reads a regular local file (or any descriptor) to the end in STREAM_CHUNK_SIZE pieces;
// a ready-made producer for plugins whose member data is a plain file region.
StreamProducer file_region_producer(std::string path, std::uint64_t offset,
                                    std::optional<std::uint64_t> length);

}  // namespace plugin_protocol
