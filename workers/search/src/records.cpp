#include "records.hpp"

#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

namespace plimbar::search {

void append_json_string(std::string& out, std::string_view text) {
  // The library's escapes are the ones records use: \" \\ \b \t \n \f \r, \u00xx in lower-case
  // for the other control characters, and everything else (U+007F too) as UTF-8.
  out += nlohmann::json(std::string(text)).dump();
}

void RecordWriter::path_record(std::string_view kind, std::string_view path,
                               std::string_view extra) {
  line_.clear();
  line_ += "{\"v\":1,\"";
  line_ += kind;
  line_ += "\":{\"path\":";
  append_json_string(line_, path);
  line_ += extra;
  line_ += "}}";
  emit();
}

void RecordWriter::done() {
  line_.assign(R"({"v":1,"done":{"reason":"complete"}})");
  emit();
}

void RecordWriter::error(std::string_view kind, std::string_view msg) {
  line_.assign(R"({"v":1,"error":{"kind":)");
  append_json_string(line_, kind);
  line_ += ",\"msg\":";
  append_json_string(line_, msg);
  line_ += "}}";
  emit();
}

void RecordWriter::emit() {
  line_.push_back('\n');
  const char* p = line_.data();
  std::size_t left = line_.size();
  while (left > 0) {
    const ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // the host went away; the walk goes on until stdin ends
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace plimbar::search
