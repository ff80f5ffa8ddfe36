#pragma once
// The one way this program puts a whole new file in place: the bytes go into a file that has
// no name (O_TMPFILE) or a locked temporary name beside the target, and only a complete file
// ever gets the target's name. Without ReplaceMode::Replace an existing target is never
// replaced, not even one that appears while the file is written.
//
// A process killed while writing leaves nothing: the unnamed file vanishes with it, and a
// named temporary (used where the file system refuses O_TMPFILE) stays locked while it is
// written and is removed by the next replacer started in that folder once no live process
// holds its lock.
#include <sys/types.h>

#include <cerrno>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <plimbar/expected.hpp>
#include <plimbar/unique_fd.hpp>

namespace plimbar::posix {

// Whether an existing target may be replaced.
enum class ReplaceMode {
  Never,    // an existing target (also one appearing meanwhile) fails with EEXIST
  Replace,  // an existing target is replaced; a symbolic link at the target stays and the
            // file it leads to is replaced
};

// What is flushed to the disk before the new name counts.
enum class SyncMode {
  None,           // nothing
  Always,         // the file before it gets its name and the folder after
  WhenReplacing,  // as Always, but only when an existing file is replaced
};

// Name prefix of the locked temporaries used where O_TMPFILE is refused.
inline constexpr std::string_view TEMP_PREFIX = ".plimbar-tmp-";

// Steps a test can swap to act out a file system without a feature; each behaves as the
// system call of the same name (returns -1 and sets errno on failure).
struct ReplacerHooks {
  bool allow_unnamed = true;  // false: always use a named temporary
  std::function<int(int, const char*, int, const char*, unsigned)> renameat2;
  std::function<int(int, const char*, int, const char*, int)> linkat;
};

// Hooks every replacer and every no-replace rename (rename.hpp) without its own uses,
// process-wide (nullptr: none). For tests of programs that write or move through replacers
// and renames they do not expose.
void set_default_replacer_hooks(const ReplacerHooks* hooks);
const ReplacerHooks* default_replacer_hooks();

// The permission bits a replacer ever sets: read, write and execute for owner, group and others.
// Set-user-ID, set-group-ID and sticky bits never carry over, neither from new_file_mode nor from
// a replaced file: a copy made by root of someone's set-user-ID program must not become a
// set-user-ID-root program.
inline constexpr mode_t PERMISSION_BITS = 0777;

struct ReplaceOptions {
  ReplaceMode mode = ReplaceMode::Never;
  SyncMode sync = SyncMode::Always;
  // Permission bits of a new file before the umask (only PERMISSION_BITS count).
  mode_t new_file_mode = 0666;
  // false: new_file_mode is taken as it stands (a copy keeping its source's bits).
  bool apply_umask = true;
  // Replace mode: a symbolic link at the target is followed to the file it names (true), or
  // replaced itself like any other file (false).
  bool follow_links = true;
  // A replaced file's mode and owner carry over; false: the replacement gets new_file_mode
  // and this process's owner like a new file.
  bool keep_replaced_mode = true;
  // The file is written by path, by another process say, not through fd(): it gets its locked
  // temporary name at once (never an unnamed file), temp_path() names it, and the file found
  // under that name at commit is the one that takes the target's name, also when the writer
  // put a new file there (wrote beside it and renamed over it).
  bool written_by_path = false;
  // The modification time the file gets when it takes its name, to the nanosecond (a copy
  // keeping its source's); none: the time it was last written. Its access time is left alone.
  std::optional<struct timespec> modified;
  const ReplacerHooks* hooks = nullptr;
};

struct ReplaceError {
  int code = 0;         // errno value; EEXIST: the target exists and may not be replaced
  std::string message;  // "<step> <path>: <system text>"
  bool exists() const { return code == EEXIST; }
};

class Replacer {
 public:
  // Prepares the new file for `target`. In Replace mode a symbolic link at `target` is
  // followed, so the file it leads to is the one rebuilt.
  static plimbar::expected<Replacer, ReplaceError> begin(std::string target,
                                                         ReplaceOptions options = {});
  Replacer(Replacer&&) noexcept;
  Replacer& operator=(Replacer&&) noexcept;
  Replacer(const Replacer&) = delete;
  Replacer& operator=(const Replacer&) = delete;
  // Abandons an uncommitted file: nothing is left behind.
  ~Replacer();

  // Write end of the new file (read and write, positioned at 0, close-on-exec).
  int fd() const { return file_.get(); }
  // The path the file will take (the link's destination when a link was followed).
  const std::string& target() const { return target_; }
  // Full path of the locked temporary; empty for an unnamed file.
  std::string temp_path() const;
  // Gives the file its name: mode and owner of a replaced file (or the new-file mode less
  // the umask), the modification time when one was given, sync as asked, then the no-replace
  // or replacing move.
  plimbar::expected<void, ReplaceError> commit();
  // Drops the file now.
  void abandon();
  // Sets the modification time the file gets at commit (see ReplaceOptions::modified).
  void set_modified(const struct timespec& when) { options_.modified = when; }

 private:
  Replacer() = default;
  plimbar::expected<void, ReplaceError> open_file();
  plimbar::expected<void, ReplaceError> take_named_file();
  plimbar::expected<void, ReplaceError> move_named(bool may_replace);
  plimbar::expected<void, ReplaceError> link_unnamed(bool may_replace);
  int do_rename(const char* from, const char* to, unsigned flags) const;
  int do_link(int from_dir, const char* from, const char* to, int flags) const;

  ReplaceOptions options_;
  std::string target_;  // full path
  std::string folder_;  // its folder
  std::string name_;    // its last component
  UniqueFd dir_;
  UniqueFd file_;
  std::string temp_name_;  // named temporary in folder_, empty for an unnamed file
  bool done_ = false;
};

// The file a replacement of `path` replaces: when `path` is a symbolic link (or a chain of
// them) the path it finally names, else `path` itself; a dangling link gives the missing file
// it names. Fails with the errno value, ELOOP on a loop of links.
plimbar::expected<std::string, int> link_destination(const std::string& path);

// Removes the temporaries of dead replacers in `folder`: names starting with TEMP_PREFIX whose
// lock nobody holds. Runs once per folder and process by itself; callable directly.
void remove_stale_temporaries(const std::string& folder);

// Writes `data` as the whole new content of `target` through a Replacer.
plimbar::expected<void, ReplaceError> replace_file_contents(const std::string& target,
                                                            std::string_view data,
                                                            ReplaceOptions options = {});

}  // namespace plimbar::posix
