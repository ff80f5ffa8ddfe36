#pragma once
// Getting a large result out of its output segment, and the segment's memory out of the way.
// Reading a segment through its descriptor costs the kernel a page lookup and a copy for every
// 4 KiB, so a result of tens of MiB is read in parts by the calling thread and a few threads of
// the blocking pool at once. Closing the last descriptor of a segment whose name is gone frees
// every page the plugin wrote, milliseconds for such a result, so a pool thread does that once
// the exchange has returned.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include <plimbar/expected.hpp>
#include <plimbar/unique_fd.hpp>
#include <plugin_protocol/shared_memory.hpp>

namespace plimbar::viewer {

// A read longer than this is split in parts of this size; a shorter one is the caller's alone.
inline constexpr std::size_t SEGMENT_READ_PART = 2u << 20;

// Reads bytes [0, into.size()) of `segment` into `into`. Returns how many bytes arrived from
// the start without a gap, fewer than asked when another process cut the segment short, or the
// error of the first part whose read failed.
plimbar::expected<std::size_t, std::string> read_segment(
    const plugin_protocol::SharedMemory& segment, std::span<std::uint8_t> into);

// Closes `descriptor` on a thread of the blocking pool. Only for a segment that nothing can
// reach any more: its name removed and this side's mapping ended. A segment that holds less than
// a part's worth of memory is closed here and now, and so is one that comes while an earlier one
// still waits or that the pool refuses, so at most one segment's memory outlives its exchange.
void close_in_background(plimbar::posix::UniqueFd descriptor);

}  // namespace plimbar::viewer
