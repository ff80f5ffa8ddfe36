#include "walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <plimbar/utf8.hpp>

namespace plimbar::search {

namespace {

// getdents64 is asked for 32 KiB at a time; a folder is read whole before its entries are
// visited, so only the open descriptors, not partly read listings, stay open down the path.
constexpr std::size_t LISTING_STEP = 32 * 1024;

struct Frame {
  int fd = -1;  // the open folder, closed when the frame is left
  std::vector<char> listing;
  std::size_t off = 0;
  std::size_t path_len = 0;
  dev_t dev = 0;
  ino_t ino = 0;
};

bool read_listing(int fd, std::vector<char>& out) {
  out.clear();
  std::size_t used = 0;
  for (;;) {
    out.resize(used + LISTING_STEP);
    const ssize_t n = ::getdents64(fd, out.data() + used, LISTING_STEP);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  out.resize(used);
  return true;
}

class Walker {
 public:
  Walker(std::string root, bool follow, WalkVisitor& visitor)
      : path_(std::move(root)), follow_(follow), visitor_(visitor) {}
  ~Walker() {
    for (const Frame& f : frames_)
      ::close(f.fd);
  }
  Walker(const Walker&) = delete;
  Walker& operator=(const Walker&) = delete;

  std::expected<void, int> run() {
    struct stat lst {};
    if (::lstat(path_.c_str(), &lst) != 0) return std::unexpected(errno);
    struct stat st = lst;
    const bool is_link = S_ISLNK(lst.st_mode);
    if (is_link && ::stat(path_.c_str(), &st) != 0) return std::unexpected(errno);
    if (S_ISREG(st.st_mode)) {
      if (!is_link || follow_) {
        visitor_.file(WalkFile{path_, path_file_name(path_), AT_FDCWD, path_.c_str()});
      }
      return {};
    }
    if (!S_ISDIR(st.st_mode)) return {};
    const int fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    if (!push(fd, st.st_dev, st.st_ino)) return std::unexpected(errno);
    loop();
    return {};
  }

 private:
  // Takes `fd`; false (with errno set) when the listing cannot be read.
  bool push(int fd, dev_t dev, ino_t ino) {
    Frame f;
    f.fd = fd;
    if (!spare_.empty()) {
      f.listing = std::move(spare_.back());
      spare_.pop_back();
    }
    if (!read_listing(fd, f.listing)) {
      const int err = errno;
      ::close(fd);
      spare_.push_back(std::move(f.listing));
      errno = err;
      return false;
    }
    f.path_len = path_.size();
    f.dev = dev;
    f.ino = ino;
    frames_.push_back(std::move(f));
    return true;
  }

  void pop() {
    ::close(frames_.back().fd);
    spare_.push_back(std::move(frames_.back().listing));
    frames_.pop_back();
  }

  bool is_ancestor(dev_t dev, ino_t ino) const {
    for (const Frame& f : frames_) {
      if (f.dev == dev && f.ino == ino) return true;
    }
    return false;
  }

  void loop() {
    while (!frames_.empty()) {
      Frame& f = frames_.back();
      if (f.off >= f.listing.size()) {
        pop();
        continue;
      }
      const auto* d = reinterpret_cast<const struct dirent64*>(f.listing.data() + f.off);
      f.off += d->d_reclen;
      const char* name = d->d_name;
      if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
      const std::string_view name_view(name);
      if (visitor_.excluded(name_view)) continue;

      unsigned char type = d->d_type;
      bool via_link = false;
      struct stat st {};
      bool have_stat = false;
      if (type == DT_UNKNOWN) {
        if (::fstatat(f.fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // vanished
        type = IFTODT(st.st_mode);
        have_stat = true;
      }
      if (type == DT_LNK) {
        if (!follow_) continue;
        if (::fstatat(f.fd, name, &st, 0) != 0) continue;  // broken link
        type = IFTODT(st.st_mode);
        via_link = true;
        have_stat = true;
      }
      if (type != DT_REG && type != DT_DIR) continue;

      path_.resize(f.path_len);
      if (path_.empty() || path_.back() != '/') path_.push_back('/');
      path_.append(name_view);
      // Everything above is valid UTF-8 (the root comes from JSON text, and folders with other
      // names are not entered), so the name alone decides.
      const bool utf8 = plimbar::is_valid_utf8(name_view);

      if (type == DT_REG) {
        if (utf8) visitor_.file(WalkFile{path_, name_view, f.fd, name});
        continue;
      }
      if (!utf8) continue;
      const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (via_link ? 0 : O_NOFOLLOW);
      const int child = ::openat(f.fd, name, flags);
      if (child < 0) continue;  // unreadable, vanished or swapped for a link
      dev_t dev = 0;
      ino_t ino = 0;
      if (follow_) {
        if (!have_stat || !via_link) {
          if (::fstat(child, &st) != 0) {
            ::close(child);
            continue;
          }
        }
        if (is_ancestor(st.st_dev, st.st_ino)) {  // a link loop
          ::close(child);
          continue;
        }
        dev = st.st_dev;
        ino = st.st_ino;
      }
      push(child, dev, ino);  // `f` may dangle from here on
    }
  }

  std::string path_;
  bool follow_;
  WalkVisitor& visitor_;
  std::vector<Frame> frames_;
  std::vector<std::vector<char>> spare_;
};

}  // namespace

std::expected<void, int> walk_tree(const std::string& root, bool follow_symlinks,
                                   WalkVisitor& visitor) {
  return Walker(root, follow_symlinks, visitor).run();
}

std::string_view path_file_name(std::string_view path) {
  std::string_view rest = path;
  while (!rest.empty()) {
    while (!rest.empty() && rest.back() == '/')
      rest.remove_suffix(1);
    const std::size_t slash = rest.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
    if (last == "." && slash != std::string_view::npos) {
      rest = rest.substr(0, slash);
      continue;
    }
    if (last.empty() || last == "." || last == "..") break;
    return last;
  }
  return path;
}

std::string path_key(std::string_view path) {
  // A marker for absolute and for dot-led paths, then every remaining component followed by
  // a slash; components never hold a slash, so equal keys mean equal component lists.
  std::string key;
  key.reserve(path.size() + 2);
  if (path.starts_with('/')) {
    key = "/";
  } else if (path == "." || path.starts_with("./")) {
    key = "./";
  }
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view comp = path.substr(pos, slash - pos);
    pos = slash + 1;
    if (comp.empty() || comp == ".") continue;
    key.append(comp);
    key.push_back('/');
  }
  return key;
}

}  // namespace plimbar::search
