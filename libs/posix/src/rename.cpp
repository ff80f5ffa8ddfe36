#include "plimbar_posix/rename.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "plimbar_posix/replacer.hpp"

namespace plimbar::posix {
namespace {

int do_rename(const ReplacerHooks* hooks, int from_dir, const char* from, int to_dir,
              const char* to, unsigned flags) {
  if (hooks != nullptr && hooks->renameat2)
    return hooks->renameat2(from_dir, from, to_dir, to, flags);
  return ::renameat2(from_dir, from, to_dir, to, flags);
}

int do_link(const ReplacerHooks* hooks, int from_dir, const char* from, int to_dir,
            const char* to) {
  if (hooks != nullptr && hooks->linkat) return hooks->linkat(from_dir, from, to_dir, to, 0);
  return ::linkat(from_dir, from, to_dir, to, 0);
}

// A symbolic link whose destination does not exist.
bool is_dangling(int dir, const char* name) {
  struct stat lst {
  }, st{};
  return ::fstatat(dir, name, &lst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(lst.st_mode) &&
         ::fstatat(dir, name, &st, 0) != 0 && errno == ENOENT;
}

// Whether an entry holds the name `to`, by the caller's rule for dangling links.
bool is_taken(int dir, const char* name, DanglingLink dangling) {
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return dangling == DanglingLink::Occupies || !is_dangling(dir, name);
}

// `to` is a dangling link that may go: the entry and the link swap places in one step, and
// the link, now at `from`, is removed. Should anything else have taken the link's place
// meanwhile, the two swap back and the rename is refused.
int replace_dangling(const ReplacerHooks* hooks, int from_dir, const char* from, int to_dir,
                     const char* to) {
  if (do_rename(hooks, from_dir, from, to_dir, to, RENAME_EXCHANGE) != 0) return errno;
  struct stat lst {
  }, st{};
  if (::fstatat(from_dir, from, &lst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(lst.st_mode) &&
      ::fstatat(from_dir, from, &st, 0) != 0) {
    return ::unlinkat(from_dir, from, 0) == 0 ? 0 : errno;
  }
  do_rename(hooks, from_dir, from, to_dir, to, RENAME_EXCHANGE);
  return EEXIST;
}

}  // namespace

int rename_no_replace(int from_dir, const char* from, int to_dir, const char* to,
                      DanglingLink dangling, const ReplacerHooks* hooks) {
  if (hooks == nullptr) hooks = default_replacer_hooks();
  if (do_rename(hooks, from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return 0;
  const int err = errno;
  if (err == EEXIST) {
    if (dangling == DanglingLink::Occupies || !is_dangling(to_dir, to)) return EEXIST;
    return replace_dangling(hooks, from_dir, from, to_dir, to);
  }
  // EINVAL is also what moving a folder into itself gives; the roads below refuse that case
  // again by themselves.
  if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP) return err;
  if (do_link(hooks, from_dir, from, to_dir, to) == 0) {
    ::unlinkat(from_dir, from, 0);
    return 0;
  }
  if (errno == EEXIST && dangling == DanglingLink::Occupies) return EEXIST;
  if (is_taken(to_dir, to, dangling)) return EEXIST;
  if (do_rename(hooks, from_dir, from, to_dir, to, 0) == 0) return 0;
  return errno;
}

}  // namespace plimbar::posix
