#pragma once
// Copies files and folder trees between local paths: the measuring scan, the tree copy and
// the copy of one regular file. Runs on the blocking pool; reports through a blocking-step
// queue of Progress records.
//
// Every file is written to a temporary name in its target folder and renamed into place, so
// a replacement that fails or is cancelled keeps the old file, a copy that fails or is
// cancelled never leaves a partial file under the final name, and a file never lands on top
// of an entry that appeared meanwhile unless replacing was chosen.
//
// A copy keeps what makes a file the same file: files get their source's permission bits and
// modification time (to the nanosecond), links their source's time where the system allows,
// and folders the copy makes are made no wider than their source and get its bits and time
// once everything inside them is written, also when the copy stops early. Owners, access times
// and extended attributes are not copied; folders that were there already keep their own.
#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ops/job.hpp"

namespace plimbar::ops {

// Files above this size are copied in chunks with progress and a cancel check per chunk.
inline constexpr std::uint64_t CHUNKED_COPY_THRESHOLD = 8ull << 20;
// 1 MiB per chunk: cancel and progress react within a chunk even on slow disks.
inline constexpr std::size_t COPY_CHUNK = 1 << 20;
// A chunked copy starts the writeback of each such stretch of the new file once it is copied.
inline constexpr std::uint64_t WRITEBACK_STEP = 8ull << 20;

inline constexpr const char* NOT_A_REGULAR_FILE =
    "the source path is neither a regular file nor a symlink to a regular file";

struct CopyCounters {
  std::uint64_t bytes_done = 0;
  std::uint64_t files_done = 0;  // files started, the current one included
};

// What a tree copy left out: named pipes, sockets and devices inside copied folders, which
// cannot be copied (a move keeps them in place and says so).
struct LocalCopyReport {
  std::vector<std::string> skipped_special;
};

// Renames `from` to `to`; unless `replace` is Replace, an existing entry at `to` is never
// replaced. On file systems without a no-replace rename a hard link stands in for it, and
// where that is refused too, a check right before a plain rename. 0, or the error code.
int rename_into_place(const std::string& from, const std::string& to, ReplaceMode replace);

// The process umask, read without changing it (changing it would race other threads).
unsigned process_umask();

// The permission bits a copy carries over: read, write and execute for owner, group and
// others, never set-user-ID, set-group-ID or sticky.
inline constexpr mode_t PERMISSION_BITS = 0777;

// A folder a copy made, with what it takes from its source folder once it is filled.
struct MadeFolder {
  std::string path;
  mode_t mode = 0;  // the source's permission bits
  struct timespec mtime {};
};

// Makes the folder `dst` for the source folder whose status is `src`, no wider than the source:
// its bits plus the owner's, which filling it takes (`umask` is the process umask). The record
// when the folder was made; none when a folder, or a link to one, is there already (it stays
// as it is); else the error code.
std::expected<std::optional<MadeFolder>, int> make_folder_for(const std::string& dst,
                                                              const struct stat& src, mode_t umask);

// Gives a made folder its source's bits and modification time: 0, or the error code.
int finish_folder(const MadeFolder& folder);

// (total bytes, total files) of everything the items would copy; reads only metadata. A source
// that cannot be read, or a folder of a tree that cannot be walked, ends the measurement with
// its text ("IO error for operation on <path>: ..." for the walk).
std::expected<std::pair<std::uint64_t, std::uint64_t>, std::string> measure_copy_items(
    const std::vector<CopyItem>& items);

// Copies every item in order; stops with success when `cancel` is seen. `progress` is
// released when the routine returns. The first failure ends the copy with its text (an entry
// refused or gone meanwhile too: a walk error names its path); what was copied before stays.
std::expected<LocalCopyReport, std::string> copy_tree_local(std::vector<CopyItem> items,
                                                            CancelFlag cancel, CancelFlag quit,
                                                            EventSender progress);

// Copies one regular file (following links at `src`). The parent folder of `dst` must exist
// for files above the chunk threshold.
std::expected<void, std::string> copy_file_chunked(const std::string& src, const std::string& dst,
                                                   ReplaceMode replace, CopyCounters& counters,
                                                   const std::string& name,
                                                   const CancelFlag& cancel, const CancelFlag& quit,
                                                   const EventSender& progress);

// Refuses a folder item whose destination is the folder itself or lies below it (following
// links, by device and inode), which would copy without end.
std::expected<void, std::string> check_not_into_itself(const std::string& src,
                                                       const std::string& dst);

}  // namespace plimbar::ops
