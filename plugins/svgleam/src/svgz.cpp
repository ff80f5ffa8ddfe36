// Bounded inflating of SVGZ drawings.
#include "svgz.hpp"

#include <zlib.h>

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace svgleam {
namespace {

// One gzip stream over `in`; `sink` receives each inflated piece and returns false to stop.
// Returns the error text, or nothing when the member ended.
template <class Sink>
std::string inflate_member(std::span<const std::uint8_t> in, std::uint8_t* buffer,
                           std::size_t buffer_size, Sink&& sink) {
  // Zeroed fields leave zalloc, zfree and opaque null, so zlib uses its own allocator;
  // inflateInit2 reads them.
  z_stream z{};
  // 16 + 15: gzip wrapper, largest window.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return "gzip: cannot start inflating";
  std::string error;
  std::size_t offset = 0;
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    if (z.avail_in == 0 && offset < in.size()) {
      // avail_in is a 32-bit uInt, so input longer than that is handed over in slices, each only
      // once the previous one is used up.
      const std::size_t n =
          std::min<std::size_t>(in.size() - offset, std::numeric_limits<uInt>::max());
      z.next_in = const_cast<Bytef*>(in.data() + offset);
      z.avail_in = static_cast<uInt>(n);
      offset += n;
    }
    // Every round overwrites the same buffer, so the sink must count or copy a piece before it
    // returns.
    z.next_out = buffer;
    z.avail_out = static_cast<uInt>(buffer_size);
    rc = inflate(&z, Z_NO_FLUSH);
    // Z_BUF_ERROR only means that this call could make no progress; whether the input is cut short
    // is decided below.
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      error = fmt::format("gzip: {}", z.msg != nullptr ? z.msg : "invalid data");
      break;
    }
    const std::size_t produced = buffer_size - z.avail_out;
    if (produced > 0 && !sink(buffer, produced)) {
      error = "stopped";
      break;
    }
    // Without this exit a truncated stream would loop forever, since Z_STREAM_END never comes.
    if (rc == Z_BUF_ERROR && produced == 0 && z.avail_in == 0 && offset >= in.size()) {
      error = "gzip: unexpected end of data";
      break;
    }
  }
  inflateEnd(&z);
  return error;
}

}  // namespace

bool is_gzip(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= 2 && bytes[0] == 0x1F && bytes[1] == 0x8B;
}

plimbar::expected<std::vector<std::uint8_t>, std::string> gunzip_bounded(
    std::span<const std::uint8_t> bytes, std::uint64_t limit) {
  // Pass 1: the inflated size, in a 256 KiB scratch buffer.
  std::vector<std::uint8_t> scratch(256 * 1024);
  std::uint64_t total = 0;
  bool over = false;
  std::string error = inflate_member(bytes, scratch.data(), scratch.size(),
                                     [&](const std::uint8_t*, std::size_t n) {
                                       total += n;
                                       // Checked after each piece, so total passes the limit by at
                                       // most one scratch buffer.
                                       over = total > limit;
                                       return !over;
                                     });
  // Tested before error, which then holds only the internal text "stopped". The shift rounds down:
  // a limit of 99,999 bytes is reported as 0 MiB.
  if (over)
    return plimbar::unexpected(
        fmt::format("gzip: inflated data exceeds the {} MiB limit", limit >> 20));
  if (!error.empty()) return plimbar::unexpected(std::move(error));

  // Pass 2: straight into a buffer of the counted size.
  std::vector<std::uint8_t> out(static_cast<std::size_t>(total));
  std::size_t at = 0;
  error = inflate_member(
      bytes, scratch.data(), scratch.size(), [&](const std::uint8_t* piece, std::size_t n) {
        // at never exceeds out.size(), so the subtraction cannot wrap.
        if (n > out.size() - at) return false;
        std::copy(piece, piece + n, out.begin() + static_cast<std::ptrdiff_t>(at));
        at += n;
        return true;
      });
  // A second pass that yields fewer bytes than counted is refused too, rather than returned with a
  // zero-filled tail.
  if (!error.empty() || at != out.size())
    return plimbar::unexpected(error.empty() ? std::string("gzip: inconsistent data") : error);
  return out;
}

}  // namespace svgleam
