#pragma once

#include <string>
#include <string_view>

namespace plimbar::search {

// Writes result records, one compact JSON object per line, each flushed as soon as it is
// complete so that the host sees it at once. Write failures (a closed pipe) are ignored.
class RecordWriter {
 public:
  explicit RecordWriter(int fd) : fd_(fd) { line_.reserve(128); }

  void hit(std::string_view path) { path_record("hit", path, ""); }
  void checkpoint(std::string_view path) { path_record("checkpoint", path, ""); }
  void failed_panic(std::string_view path) { path_record("failed", path, ",\"kind\":\"panic\""); }
  void done();
  void error(std::string_view kind, std::string_view msg);

 private:
  void path_record(std::string_view kind, std::string_view path, std::string_view extra);
  void emit();

  int fd_;
  std::string line_;
};

// `text` (valid UTF-8) as a JSON string literal with the escapes the host expects.
void append_json_string(std::string& out, std::string_view text);

}  // namespace plimbar::search
