#pragma once
// The operating system's text for an errno value, in the two forms the program shows.
#include <string.h>

#include <string>

namespace plimbar {

// The system's description of an errno value, e.g. "No such file or directory"; thread-safe.
inline std::string os_error_text(int error) {
  char buf[256];
  // The GNU strerror_r returns the text, which may or may not live in `buf`.
  const char* text = ::strerror_r(error, buf, sizeof buf);
  return text != nullptr ? std::string(text) : "error " + std::to_string(error);
}

// The description followed by the number: "No such file or directory (os error 2)".
inline std::string os_error_with_code(int error) {
  std::string out = os_error_text(error);
  out += " (os error ";
  out += std::to_string(error);
  out += ')';
  return out;
}

}  // namespace plimbar
