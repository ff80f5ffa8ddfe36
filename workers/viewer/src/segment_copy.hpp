#pragma once
// Getting a large result out of its output segment. Reading a segment through its descriptor
// costs the kernel a page lookup and a copy for every 4 KiB, so a result of tens of MiB is read
// in parts by the calling thread and a few threads of the blocking pool at once.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include <plimbar/expected.hpp>
#include <plugin_protocol/shared_memory.hpp>

namespace plimbar::viewer {

// A read longer than this is split in parts of this size; a shorter one is the caller's alone.
inline constexpr std::size_t SEGMENT_READ_PART = 2u << 20;

// Reads bytes [0, into.size()) of `segment` into `into`. Returns how many bytes arrived from
// the start without a gap, fewer than asked when another process cut the segment short, or the
// error of the first part whose read failed.
plimbar::expected<std::size_t, std::string> read_segment(
    const plugin_protocol::SharedMemory& segment, std::span<std::uint8_t> into);

}  // namespace plimbar::viewer
