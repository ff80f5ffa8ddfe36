#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

namespace plimbar::search {

// Writes result records, one compact JSON object per line. Records are gathered in a buffer and
// written in batches of whole lines: when the buffer passes a size, when a short interval has
// passed since the last write (checked on every record, and by the stdin watchdog while the run
// is busy with one long test), and at once for the done and error records. Write failures (a
// closed pipe) are ignored. Safe to call from the search and the watchdog at once.
//
// One writer per process registers itself for the fatal-signal report (crash_report.hpp), which
// writes out what is buffered before the process dies.
class RecordWriter {
 public:
  explicit RecordWriter(int fd);
  ~RecordWriter();
  RecordWriter(const RecordWriter&) = delete;
  RecordWriter& operator=(const RecordWriter&) = delete;

  void hit(std::string_view path);
  void checkpoint(std::string_view path);
  void failed_panic(std::string_view path);
  void done();
  void error(std::string_view kind, std::string_view msg);

  // Writes out everything buffered.
  void flush();
  // Writes out what has waited longer than the flush interval.
  void flush_if_stale();

  // The buffered bytes, for the fatal-signal report only: it reads them once the watchdog can
  // no longer touch the buffer.
  std::string_view pending_for_crash() const { return buf_; }
  int fd() const { return fd_; }

 private:
  void append(std::string_view text, bool urgent);
  void write_out();  // with mu_ held

  int fd_;
  std::mutex mu_;
  std::string buf_;
  std::chrono::steady_clock::time_point last_write_;
};

// `text` (valid UTF-8) as a JSON string literal with the escapes the host expects.
void append_json_string(std::string& out, std::string_view text);

// One record line about a path, line feed included: {"v":1,"<kind>":{"path":P<extra>}}.
void append_path_record(std::string& out, std::string_view kind, std::string_view path,
                        std::string_view extra = "");

inline constexpr std::string_view FAILED_PANIC_EXTRA = ",\"kind\":\"panic\"";

}  // namespace plimbar::search
