// Feeds arbitrary bytes to the frame reader and decoder, both through a socket and in memory.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "plugin_protocol/wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace plugin_protocol;
  auto decoded = decode_framed(std::span<const std::uint8_t>(data, size));
  if (decoded) {
    // Whatever decodes must encode and decode to the same value.
    auto again = decode_framed(encode_message(*decoded));
    if (!again || !(*again == *decoded)) __builtin_trap();
  }
  if (size > 1 << 16) return 0;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  if (size > 0) (void)!::write(fds[0], data, size);
  ::shutdown(fds[0], SHUT_WR);
  for (int i = 0; i < 4; ++i) {
    auto r = read_plugin_message(fds[1]);
    if (!r || std::holds_alternative<EndOfStream>(*r)) break;
  }
  ::close(fds[0]);
  ::close(fds[1]);
  return 0;
}
