/*
 * Small helpers over system calls and text: writing a whole buffer to a descriptor, reading the
 * process's umask without changing it, and percent-encoding with its strict inverse. A failed
 * write comes back as an errno value, a malformed escape as nullopt, and an unreadable umask as
 * the usual 022. The functions share no state.
 */
#include "plimbar_posix/os.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace plimbar::posix {

int write_all(int fd, std::span<const std::byte> data) {
  const std::byte* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    // A short write is no error: with 10 bytes left and 4 taken, the next round starts 4 further
    // on and asks for 6.
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return 0;
}

int write_all(int fd, std::string_view data) {
  return write_all(fd, std::as_bytes(std::span(data.data(), data.size())));
}

mode_t process_umask() {
  // Read afresh each time (a few microseconds): a caller may have set another umask since.
  int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 022;
  char buf[4096];
  std::size_t used = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf + used, sizeof buf - 1 - used);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    used += static_cast<std::size_t>(n);
    if (used == sizeof buf - 1) break;  // "Umask:" is on the first lines
  }
  ::close(fd);
  std::string_view text(buf, used);
  auto at = text.find("\nUmask:");
  if (at == std::string_view::npos) return 022;
  // The 7 skips the newline and "Umask:"; strtoul passes over the blank that follows and reads
  // octal, so "0022" gives 022.
  std::string field(text.substr(at + 7, 16));
  return static_cast<mode_t>(std::strtoul(field.c_str(), nullptr, 8) & 0777);
}

namespace {
bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string percent_encode(std::string_view text, bool keep_slash) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // As unsigned, byte 0xC3 indexes HEX with 12 and 3; a signed char could give a negative index.
  for (unsigned char c : text) {
    if (unreserved(c) || (keep_slash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  return out;
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // An escape needs three characters, the % included: "%4" has two, so the whole decode fails.
    if (text.size() - i < 3) return std::nullopt;
    int hi = hex_value(text[i + 1]);
    int lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

}  // namespace plimbar::posix
