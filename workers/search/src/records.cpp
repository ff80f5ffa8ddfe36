#include "records.hpp"

#include <unistd.h>

#include <cerrno>

#include <plimbar/quoted_string.hpp>

#include "crash_report.hpp"

namespace plimbar::search {

namespace {

using Clock = std::chrono::steady_clock;
// A batch is written once it holds this much, or once the oldest unwritten record is this old;
// the host reads with a 100 ms time-out, so it never waits on the batching.
constexpr std::size_t BATCH_BYTES = 32 * 1024;
constexpr auto FLUSH_INTERVAL = std::chrono::milliseconds(20);

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // the host went away; the walk goes on until stdin ends
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  // Lower-case hex escapes, and U+007F as it stands.
  append_quoted(out, text);
}

void append_path_record(std::string& out, std::string_view kind, std::string_view path,
                        std::string_view extra) {
  out += "{\"v\":1,\"";
  out += kind;
  out += "\":{\"path\":";
  append_json_string(out, path);
  out += extra;
  out += "}}\n";
}

RecordWriter::RecordWriter(int fd) : fd_(fd), last_write_(Clock::now()) {
  buf_.reserve(BATCH_BYTES + 4096);
  attach_crash_output(this);
}

RecordWriter::~RecordWriter() {
  flush();
  attach_crash_output(nullptr);
}

void RecordWriter::hit(std::string_view path) {
  std::string line;
  append_path_record(line, "hit", path);
  append(line, false);
}

void RecordWriter::checkpoint(std::string_view path) {
  std::string line;
  append_path_record(line, "checkpoint", path);
  append(line, false);
}

void RecordWriter::failed_panic(std::string_view path) {
  std::string line;
  append_path_record(line, "failed", path, FAILED_PANIC_EXTRA);
  append(line, false);
}

void RecordWriter::done() {
  append("{\"v\":1,\"done\":{\"reason\":\"complete\"}}\n", true);
}

void RecordWriter::error(std::string_view kind, std::string_view msg) {
  std::string line = R"({"v":1,"error":{"kind":)";
  append_json_string(line, kind);
  line += ",\"msg\":";
  append_json_string(line, msg);
  line += "}}\n";
  append(line, true);
}

void RecordWriter::append(std::string_view text, bool urgent) {
  const std::lock_guard lock(mu_);
  const OutputSection section;
  buf_.append(text);
  if (urgent || buf_.size() >= BATCH_BYTES || Clock::now() - last_write_ >= FLUSH_INTERVAL) {
    write_out();
  }
}

void RecordWriter::flush() {
  const std::lock_guard lock(mu_);
  const OutputSection section;
  write_out();
}

void RecordWriter::flush_if_stale() {
  const std::lock_guard lock(mu_);
  const OutputSection section;
  if (!buf_.empty() && Clock::now() - last_write_ >= FLUSH_INTERVAL) write_out();
}

void RecordWriter::write_out() {
  if (!buf_.empty()) write_all(fd_, buf_);
  buf_.clear();
  last_write_ = Clock::now();
}

}  // namespace plimbar::search
