#pragma once
// Opening a local file outside the panel: a real program (an ELF executable, or a script that
// starts with "#!") with an execute bit runs in its folder; every other file goes to the
// desktop's opener. Execute bits alone decide nothing: on FAT, NTFS or SMB mounts every file
// has them.
#include <cstdint>
#include <string>

#include "runtime/task.hpp"

namespace plimbar::panel {

// The message of a program started from a panel once it has exited: the application re-lists
// the active panel of `side`.
struct ProgramExited {
  std::uint8_t side = 0;
};

// Whether `path` (links followed) is a regular file with an execute bit that is an ELF
// executable or starts with "#!".
bool is_runnable_file(const std::string& path);

// A task that looks at the file off the GUI thread: when `is_runnable_file`, it runs the file
// with no arguments in its folder, with standard input, output and error on the null device,
// waits for it to exit (a failure to start counts as an exit) and answers ProgramExited;
// otherwise it hands the file to the opener as `opener_task` does and answers nothing.
runtime::Task<ProgramExited> open_local_file(const std::string& path, std::uint8_t side,
                                             const std::string& opener = "xdg-open");

// A task that hands `path` to the desktop's opener and answers nothing; a failure to start
// the opener is logged and otherwise ignored. Local copies staged from an archive or a share
// always go this way: they are never run.
runtime::Task<ProgramExited> opener_task(const std::string& path,
                                         const std::string& opener = "xdg-open");

// The opener started at once on the calling thread (for callers already off the GUI thread).
void open_with_opener(const std::string& path, const std::string& opener = "xdg-open");

}  // namespace plimbar::panel
