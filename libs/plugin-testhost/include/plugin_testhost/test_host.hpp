#pragma once
// Starts a plugin program as `<exe> <socket> <args...>`, writes `stdin_lines` to its standard
// input (one per line, then closes it), accepts its connection and reads its Hello. Requests
// are then sent one at a time; Progress messages that arrive before the Response are kept.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "plugin_protocol/wire.hpp"

namespace plugin_testhost {

class TestHost {
 public:
  static std::expected<TestHost, std::string> start(
      const std::string& exe, const std::vector<std::string>& args,
      const std::vector<std::string>& stdin_lines = {},
      std::chrono::milliseconds timeout = std::chrono::seconds(20));
  TestHost(TestHost&&) noexcept;
  TestHost& operator=(TestHost&&) = delete;
  ~TestHost();

  // Sends one request and waits for its Response (or an error text on a broken exchange).
  std::expected<plugin_protocol::Reply, std::string> call(plugin_protocol::Op op);
  // The two halves of call(): sends a request and returns its id without waiting, then waits
  // for that request's Response, keeping the Progress messages before it.
  std::expected<std::uint64_t, std::string> send(plugin_protocol::Op op);
  std::expected<plugin_protocol::Reply, std::string> wait_reply(std::uint64_t id);
  // Waits for the next Progress of request `id`; an error when the Response (or anything
  // else) comes first.
  std::expected<plugin_protocol::Progress, std::string> wait_progress(std::uint64_t id);
  // A member's whole data through OpenStream/ReadStream/CloseStream, or the error text.
  std::expected<std::string, std::string> read_stream(const std::string& path);
  // Raw access for tests of the wire itself: one message or arbitrary bytes sent as they are,
  // the next message read as it comes (EndOfStream included), the write side shut down.
  std::expected<void, std::string> send_message(const plugin_protocol::WireMessage& message);
  std::expected<void, std::string> send_raw(std::span<const std::uint8_t> bytes);
  plugin_protocol::ReadResult read_message();
  void shutdown_write();
  // Kills the process with SIGKILL (the host's time-out does the same) and reaps it.
  void kill_now();
  // Sends `op`, waits until the process has written at least `bytes` more bytes (the kernel's
  // count, files and socket alike) and kills it. false: the Response came first (the process
  // lives on); an error text when neither happened within `limit`.
  std::expected<bool, std::string> kill_after_writing(
      plugin_protocol::Op op, std::uint64_t bytes,
      std::chrono::milliseconds limit = std::chrono::seconds(60));
  // One render exchange as the viewer makes it: creates a fresh output segment of `capacity`
  // bytes named "pb-ro-<pid>-<link>-<request id>", puts its name and the capacity into `op`
  // (Render, RenderLevel or RenderRegion), sends it and copies out the first
  // min(Rendered, segment size) bytes. The segment is removed on every way out.
  struct Rendering {
    plugin_protocol::Reply reply;
    plugin_protocol::Bytes bytes;  // the segment's bytes a Rendered reply names
    std::string segment;           // the output segment's name
  };
  std::expected<Rendering, std::string> render(plugin_protocol::Op op,
                                               std::uint64_t capacity = 33'554'432);
  // The link part of the segment names, "<pid>-<link>".
  const std::string& link_id() const { return link_id_; }
  // Read time-out of later calls.
  void set_timeout(std::chrono::milliseconds timeout);
  // Progress messages received during the last call.
  const std::vector<plugin_protocol::Progress>& progress() const { return progress_; }
  const plugin_protocol::Hello& hello() const { return hello_; }
  // Closes the socket and waits for the process; returns its exit status (-signal if killed).
  int close_and_wait();
  pid_t pid() const { return pid_; }
  // Everything the plugin wrote on its standard error so far.
  std::string stderr_text() const;

 private:
  TestHost() = default;
  int fd_ = -1;
  pid_t pid_ = -1;
  std::string stderr_path_;
  std::uint64_t next_id_ = 1;
  std::string link_id_;
  plugin_protocol::Hello hello_;
  std::vector<plugin_protocol::Progress> progress_;
};

// Convenience for tests: the error of a reply, or a default error with code Other and "(no
// error)" when the reply is something else.
plugin_protocol::reply::Error error_of(const plugin_protocol::Reply& reply);

// Shared-memory segments of this user whose names begin with `prefix`, e.g. "pb-ro-<pid>-".
std::vector<std::string> segments_named(const std::string& prefix);

// Small helpers for tests that compare files and replies.
std::string slurp(const std::filesystem::path& path);    // a whole file
std::string random_bytes(std::size_t n, unsigned seed);  // repeatable noise
plugin_protocol::Bytes bytes(const std::string& s);      // text as payload
std::string text(const plugin_protocol::Reply& reply);   // Bytes as text, else "<error>"
bool is_ok(const plugin_protocol::Reply& reply);
// Bytes as text, or "<error CODE: message>" / "<other reply>".
std::string bytes_of(const plugin_protocol::Reply& reply);
// Names of an Entries reply, folders with a trailing "/".
std::vector<std::string> names_of(const plugin_protocol::Reply& reply);
// Bytes the process `pid` has written so far (the kernel's count); 0 when it cannot be read.
std::uint64_t bytes_written_by(pid_t pid);

}  // namespace plugin_testhost
