#pragma once
// Copies one file between any two stores through their Vfs handles, choosing the way from
// the stores' schemes and capabilities: a local transfer done by one store, ranged reads,
// a read stream, or one whole read and write.
#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "ops/job.hpp"

namespace plimbar::ops {

inline constexpr std::uint64_t RANGED_WINDOW = 4ull << 20;
inline constexpr std::uint64_t LOCAL_TRANSFER_WINDOW = 16ull << 20;
inline constexpr std::uint64_t RUNAWAY_CHECK_FROM = 4ull << 30;
inline constexpr std::uint64_t RUNAWAY_MARGIN = 64ull << 20;
// The whole way holds the file in memory: larger files are refused up front.
inline constexpr std::uint64_t WHOLE_COPY_CAP = 1ull << 30;
inline constexpr std::chrono::milliseconds DOWNLOAD_PROBE_PERIOD{250};

// What one file copy borrows from its job.
struct CopyJobContext {
  const CancelFlag& cancel;
  const CancelFlag& quit;
  const EventSender& events;
  std::atomic<std::uint64_t>& bytes_copied;
};

// Success also when stopped by `cancel`; the driver tells a cancelled job by the flag.
// A local destination is written through a replacer's locked temporary beside it (the store
// writes that file by path) and takes its name only when complete: never over an existing
// entry unless `replace` is Replace, synced only when it replaces a file.
std::expected<void, std::string> vfs_copy_file(const VfsHandle& src_vfs, const std::string& src,
                                               const VfsHandle& dst_vfs, const std::string& dst,
                                               ReplaceMode replace, const CopyJobContext& job);

// Fails once the copied total passes the source's size plus a margin (checked from 4 GiB on).
std::expected<void, std::string> runaway_guard(const plugin_host::Vfs& src_vfs,
                                               const std::string& src,
                                               std::optional<std::uint64_t>& limit,
                                               std::uint64_t copied);

// Writes an empty file when nothing was written at an offset.
std::expected<void, std::string> ensure_empty_target(const plugin_host::Vfs& dst_vfs,
                                                     const std::string& dst, std::uint64_t copied);

// The destination's size must be the expected one; a store that cannot stat skips the check.
std::expected<void, std::string> verify_target_size(const plugin_host::Vfs& dst_vfs,
                                                    const std::string& dst, std::uint64_t expected);

}  // namespace plimbar::ops
