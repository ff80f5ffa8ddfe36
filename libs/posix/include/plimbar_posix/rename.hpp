#pragma once
// The one rename that never replaces an existing entry. Every move that must not overwrite
// goes through it: the replacer's commit, a job's move, the local store's rename, the trash
// and the configuration file moved aside.
//
// It is one renameat2(RENAME_NOREPLACE), so no other process can slip a file in between a
// check and the rename. A file system without the no-replace rename (the call fails with
// EINVAL, ENOSYS or EOPNOTSUPP) gets a hard link instead, which refuses an existing name just
// as well, and the source name is dropped after it; where links are refused too (folders,
// file systems without them), only a last look right before a plain rename guards the name.
// Every other failure, EXDEV among them, comes back unchanged for the caller to handle (a
// move then copies).

namespace plimbar::posix {

struct ReplacerHooks;

// What a symbolic link at the target counts as when the file it names does not exist.
enum class DanglingLink {
  // It holds its name like any other entry: the rename fails with EEXIST.
  Occupies,
  // It is replaced, the link itself, never the place it names. Any other entry (a link that
  // leads somewhere included) still fails with EEXIST.
  Absent,
};

// Renames `from` (relative to `from_dir`, or absolute) to `to` (relative to `to_dir`, or
// absolute); AT_FDCWD stands for the working folder as in the *at system calls. Returns 0, or
// the errno value: EEXIST when `to` is taken, and the source is then left where it was.
// `hooks` stand in for renameat2 and linkat (tests acting out a file system without a
// feature); nullptr: the process-wide default replacer hooks, when any are set.
int rename_no_replace(int from_dir, const char* from, int to_dir, const char* to,
                      DanglingLink dangling, const ReplacerHooks* hooks = nullptr);

}  // namespace plimbar::posix
