#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "request.hpp"

namespace plimbar::search {

// A content query compiled once per run and reused for every candidate file.
class ContentMatcher {
 public:
  ~ContentMatcher();
  ContentMatcher(ContentMatcher&&) noexcept;
  ContentMatcher& operator=(ContentMatcher&&) noexcept;

  // The error is the message of the error record.
  static std::expected<ContentMatcher, std::string> compile(const ContentQuery& query);

  // Whether the file named `name` in the folder `dir_fd` (or AT_FDCWD) is reported. Files that
  // cannot be opened or read, binary files and files past the read budget are not. Without
  // `follow_links` a name that has turned into a symbolic link since the walk saw it is not
  // opened through the link.
  bool test_file(int dir_fd, const char* name, bool follow_links = true);

 private:
  struct Impl;
  explicit ContentMatcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Called with the path of every file just before its content is tested; empty in the program,
// set by a test build to inject faults.
using ContentTestHook = void (*)(std::string_view path);
void set_content_test_hook(ContentTestHook hook);
void run_content_test_hook(std::string_view path);

}  // namespace plimbar::search
