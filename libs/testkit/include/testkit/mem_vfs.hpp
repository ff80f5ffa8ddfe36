/*
 * Keeps a whole file tree in one sorted map from normalized path to node, so that everything below
 * a folder is a single run of keys with a common prefix. The operations work on that map under one
 * mutex, and several first count their call and sleep for the set delay. Optional operations go to
 * the Vfs base class when their capability is off. Tests fill the store with add_file and add_dir,
 * run the code under test, then look at the content, call counts and recorded requests.
 */
#pragma once
// An in-memory store for tests of code that works on stores. Its capabilities are switched per
// test, so that every way a file can travel between stores runs for real; a few switches make it
// misbehave the way real stores do (short reads, endless data, refused listings, wrong
// sizes, slow calls).
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "plugin_host/vfs.hpp"
#include "plugin_protocol/vfs_path.hpp"

namespace plimbar::fstest {

using namespace plugin_host;

// The mutex m_ is not recursive, and count takes it too, so an operation has to call count before
// it locks. make_parents is the opposite case: it expects the lock to be held already.
class MemVfs : public Vfs {
 public:
  struct Node {
    bool dir = false;
    Bytes data;
    std::uint64_t size = 0;  // tracks data, or stands alone when writes are discarded
  };

  // The root exists from the start, so it can be listed at once and the upward walk of
  // make_parents has a place to stop.
  explicit MemVfs(Caps caps = {}, std::string scheme = "mem") : caps_(caps), scheme_(scheme) {
    nodes_["/"] = Node{true, {}, 0};
  }

  // Switches, set before the store is used.
  Caps caps_;
  std::string scheme_;
  std::uint64_t max_read = UINT64_MAX;  // read_range and stream chunks return at most this
  bool endless = false;                 // read_range never reaches an end
  // Makes stat fail for every path, before stat_refused is looked at.
  bool stat_unsupported = false;
  std::set<std::string> unlistable;             // list_dir of these fails
  std::set<std::string> stat_refused;           // stat of these fails with PermissionDenied
  std::set<std::string> read_refused;           // reading these fails with PermissionDenied
  std::int64_t size_skew = 0;                   // stat reports file sizes off by this much
  std::chrono::milliseconds delay{0};           // every data call takes at least this long
  bool discard_writes = false;                  // write_chunk keeps only the size
  std::uint64_t fail_writes_from = UINT64_MAX;  // a write_chunk reaching past it: disk full

  // Replaces whatever is at the path and adds missing parent folders. It counts no call, so
  // preparing a test does not disturb the numbers from calls.
  void add_file(const std::string& path, const std::string& content) {
    std::lock_guard l(m_);
    make_parents(norm(path));
    Node n;
    n.data.assign(content.begin(), content.end());
    n.size = n.data.size();
    nodes_[norm(path)] = std::move(n);
  }
  void add_dir(const std::string& path) {
    std::lock_guard l(m_);
    make_parents(norm(path));
    nodes_[norm(path)] = Node{true, {}, 0};
  }
  bool exists(const std::string& path) const {
    std::lock_guard l(m_);
    return nodes_.count(norm(path)) != 0;
  }
  // A folder gives an empty text, and so does a file written in chunks under discard_writes;
  // stored_size tells how much such a file received.
  std::string content(const std::string& path) const {
    std::lock_guard l(m_);
    auto it = nodes_.find(norm(path));
    return it == nodes_.end() ? "<missing>"
                              : std::string(it->second.data.begin(), it->second.data.end());
  }
  // Returns 0 for a missing path as well as for an empty file, so use exists to tell them apart.
  std::uint64_t stored_size(const std::string& path) const {
    std::lock_guard l(m_);
    auto it = nodes_.find(norm(path));
    return it == nodes_.end() ? 0 : it->second.size;
  }
  // The operation is named by its method, as in "read_range". An upload the store handles itself
  // also counts as a write_chunk, because it passes its data on to that method.
  int calls(const std::string& op) const {
    std::lock_guard l(m_);
    auto it = calls_.find(op);
    return it == calls_.end() ? 0 : it->second;
  }
  // The lengths asked for by uploads and downloads, in call order, whatever number of bytes was
  // really moved.
  std::vector<std::uint64_t> windows() const {
    std::lock_guard l(m_);
    return windows_;
  }
  std::vector<std::vector<PackEntry>> add_local_requests() const {
    std::lock_guard l(m_);
    return add_local_requests_;
  }

  std::string scheme() const override { return scheme_; }
  Caps caps() const override { return caps_; }

  VfsResult<std::vector<VfsEntry>> list_dir(std::string_view p) const override {
    count("list_dir");
    std::lock_guard l(m_);
    const std::string path = norm(p);
    // The set is searched with the normalized path, so its entries must be normalized too.
    if (unlistable.count(path)) return std::unexpected(VfsError::plugin("listing refused"));
    auto it = nodes_.find(path);
    if (it == nodes_.end() || !it->second.dir)
      return std::unexpected(VfsError::not_a_directory(path));
    std::vector<VfsEntry> out;
    // The root already ends in a slash; adding another would match nothing.
    const std::string prefix = path == "/" ? "/" : path + "/";
    // The search starts at the prefix and not at the folder itself, because a sibling such as
    // "/a-b" sorts between "/a" and "/a/". The run ends at the first key without the prefix.
    for (auto c = nodes_.upper_bound(prefix); c != nodes_.end() && c->first.starts_with(prefix);
         ++c) {
      const std::string rest = c->first.substr(prefix.size());
      // Keeps direct children only: below "/a", the key "/a/b" leaves "b", while "/a/b/c" leaves
      // "b/c" and is skipped.
      if (rest.empty() || rest.find('/') != std::string::npos) continue;
      out.push_back(entry(rest, c->second));
    }
    return out;
  }
  VfsResult<void> mkdir(std::string_view p) const override {
    count("mkdir");
    std::lock_guard l(m_);
    const std::string path = norm(p);
    // An existing file blocks the new folder just as an existing folder does. Missing parents,
    // however, are created.
    if (nodes_.count(path)) return std::unexpected(VfsError::already_exists(path));
    make_parents(path);
    nodes_[path] = Node{true, {}, 0};
    return {};
  }
  // Never replaces an existing entry, as the local store.
  VfsResult<void> rename(std::string_view f, std::string_view t) const override {
    count("rename");
    std::lock_guard l(m_);
    const std::string from = norm(f), to = norm(t);
    if (!nodes_.count(from)) return std::unexpected(VfsError::not_found(from));
    // Renaming a path to itself ends here too, since the target exists.
    if (nodes_.count(to)) return std::unexpected(VfsError::already_exists(to));
    make_parents(to);
    // Moved nodes are gathered apart, because a new key put into nodes_ during the walk could be
    // met again further on. Moving "/a" to "/b" turns "/a/x" into "/b/x", and the slash in the
    // prefix leaves "/ab" alone.
    std::map<std::string, Node> moved;
    const std::string prefix = from + "/";
    for (auto c = nodes_.begin(); c != nodes_.end();) {
      if (c->first == from || c->first.starts_with(prefix)) {
        moved[to + c->first.substr(from.size())] = std::move(c->second);
        // erase returns the next position; the old iterator is no longer valid.
        c = nodes_.erase(c);
      } else {
        ++c;
      }
    }
    nodes_.merge(moved);
    return {};
  }
  // Every path the store holds, folders included, in order.
  std::vector<std::string> paths() const {
    std::lock_guard l(m_);
    std::vector<std::string> out;
    for (const auto& [p, n] : nodes_)
      out.push_back(p);
    return out;
  }
  VfsResult<void> remove(std::string_view p, RemoveMode mode) const override {
    count("remove");
    std::lock_guard l(m_);
    const std::string path = norm(p);
    if (!nodes_.count(path)) return std::unexpected(VfsError::not_found(path));
    const std::string prefix = path + "/";
    bool has_children = false;
    for (auto c = nodes_.upper_bound(prefix); c != nodes_.end() && c->first.starts_with(prefix);
         ++c) {
      has_children = true;
    }
    // This refusal comes before the first erase, so a failed removal leaves the folder whole.
    if (has_children && mode != RemoveMode::Recursive)
      return std::unexpected(VfsError::plugin("folder not empty"));
    // Children go first and the entry itself last, all under one lock, so other threads do not see
    // a half-removed tree.
    for (auto c = nodes_.lower_bound(prefix); c != nodes_.end() && c->first.starts_with(prefix);) {
      c = nodes_.erase(c);
    }
    nodes_.erase(path);
    return {};
  }
  VfsResult<void> trash(std::string_view) const override {
    return std::unexpected(VfsError::unsupported("trash not supported"));
  }
  VfsResult<Bytes> read(std::string_view p, std::uint64_t cap) const override {
    count("read");
    pause();
    std::lock_guard l(m_);
    if (read_refused.count(norm(p))) return std::unexpected(VfsError::permission_denied(norm(p)));
    auto it = nodes_.find(norm(p));
    if (it == nodes_.end() || it->second.dir) return std::unexpected(VfsError::not_found(norm(p)));
    // The recorded size is compared and not the bytes held, so a file whose content was discarded
    // can still be too large. A size equal to the cap passes.
    if (it->second.size > cap) return std::unexpected(VfsError::too_large(it->second.size, cap));
    return it->second.data;
  }
  // Replaces the whole file. discard_writes and fail_writes_from have no effect here; they act on
  // write_chunk.
  VfsResult<void> write(std::string_view p, Bytes data) const override {
    count("write");
    pause();
    std::lock_guard l(m_);
    Node n;
    // The size is read before the move on the next line empties `data`.
    n.size = data.size();
    n.data = std::move(data);
    nodes_[norm(p)] = std::move(n);
    return {};
  }
  VfsResult<Bytes> read_range(std::string_view p, std::uint64_t offset,
                              std::uint64_t len) const override {
    count("read_range");
    pause();
    std::lock_guard l(m_);
    if (read_refused.count(norm(p))) return std::unexpected(VfsError::permission_denied(norm(p)));
    // Answers before the path is looked up, with at most 4 MiB a call, so a huge `len` does not
    // allocate that much.
    if (endless) return Bytes(static_cast<std::size_t>(std::min<std::uint64_t>(len, 4 << 20)), 'z');
    auto it = nodes_.find(norm(p));
    if (it == nodes_.end() || it->second.dir) return std::unexpected(VfsError::not_found(norm(p)));
    const auto& d = it->second.data;
    // Limiting the start to the file's length keeps the subtraction below from wrapping. Reading
    // at offset 10 of a 4-byte file gives start 4 and no bytes, which marks the end.
    const std::uint64_t start = std::min<std::uint64_t>(offset, d.size());
    // With 10 bytes stored, offset 4, len 8 and max_read 3, the smallest of 8, 6 and 3 wins, and
    // the caller gets a short read.
    const std::uint64_t n = std::min({len, d.size() - start, max_read});
    return Bytes(d.begin() + static_cast<long>(start), d.begin() + static_cast<long>(start + n));
  }
  VfsResult<void> write_chunk(std::string_view p, std::uint64_t offset, Bytes data) const override {
    count("write_chunk");
    pause();
    std::lock_guard l(m_);
    const std::string path = norm(p);
    // Tested before the map is touched, so a refused chunk leaves the file as it was. With a limit
    // of 100, ten bytes at offset 90 still fit and eleven do not.
    if (offset + data.size() > fail_writes_from) return std::unexpected(VfsError::io(ENOSPC));
    auto it = nodes_.find(path);
    // A chunk at offset 0 starts the file anew and drops its old content. Later chunks need the
    // file to exist, so the first one has to come first.
    if (offset == 0) {
      it = nodes_.insert_or_assign(path, Node{}).first;
    } else if (it == nodes_.end()) {
      return std::unexpected(VfsError::not_found(path));
    }
    Node& n = it->second;
    // Writing an earlier part again does not shrink the file.
    n.size = std::max(n.size, offset + data.size());
    if (!discard_writes) {
      // Grows the data only when needed; a gap before the offset is filled with zeros.
      if (n.data.size() < offset + data.size()) n.data.resize(offset + data.size());
      std::copy(data.begin(), data.end(), n.data.begin() + static_cast<long>(offset));
    }
    return {};
  }
  VfsResult<std::uint64_t> open_read_stream(std::string_view p) const override {
    if (!caps_.read_stream) return Vfs::open_read_stream(p);
    count("open_read_stream");
    std::lock_guard l(m_);
    if (!nodes_.count(norm(p))) return std::unexpected(VfsError::not_found(norm(p)));
    // Identifiers start at 1 and are not reused. The stream stores the path and a position rather
    // than the bytes, so later changes to the file show in the chunks still to come.
    streams_[++next_stream_] = {norm(p), 0};
    return next_stream_;
  }
  VfsResult<Bytes> read_stream_chunk(std::uint64_t id) const override {
    count("read_stream_chunk");
    pause();
    std::lock_guard l(m_);
    auto s = streams_.find(id);
    if (s == streams_.end()) return std::unexpected(VfsError::plugin("no such stream"));
    const auto& d = nodes_[s->second.first].data;
    // A chunk holds at most 1 MiB, less when max_read or the rest of the file is smaller.
    const std::uint64_t n =
        std::min<std::uint64_t>({1 << 20, max_read, d.size() - s->second.second});
    Bytes out(d.begin() + static_cast<long>(s->second.second),
              d.begin() + static_cast<long>(s->second.second + n));
    s->second.second += n;
    // An empty chunk tells the caller that the end is reached and also closes the stream, so one
    // more read reports that there is no such stream.
    if (n == 0) streams_.erase(s);
    return out;
  }
  VfsResult<void> close_read_stream(std::uint64_t id) const override {
    count("close_read_stream");
    std::lock_guard l(m_);
    // Closing an unknown or already finished stream succeeds, so a caller may close after reading
    // to the end.
    streams_.erase(id);
    return {};
  }
  // Simulates packing without reading the entries: it reports progress for each one and leaves an
  // empty file at the target.
  VfsResult<void> pack(std::string_view target, std::vector<PackEntry> entries, PackOptions,
                       ProgressCallback progress) const override {
    count("pack");
    // Runs without the lock, so the callback may call the store itself.
    for (std::uint64_t i = 0; i < entries.size(); ++i) {
      pause();
      if (progress) progress({"packing " + entries[i].archive_name, i + 1});
    }
    std::lock_guard l(m_);
    nodes_[norm(target)] = Node{};
    return {};
  }
  VfsResult<VfsEntry> stat(std::string_view p) const override {
    count("stat");
    std::lock_guard l(m_);
    const std::string path = norm(p);
    if (stat_unsupported) return std::unexpected(VfsError::unsupported("stat not supported"));
    if (stat_refused.count(path)) return std::unexpected(VfsError::permission_denied(path));
    auto it = nodes_.find(path);
    if (it == nodes_.end()) return std::unexpected(VfsError::not_found(path));
    VfsEntry e = entry(plugin_protocol::vfs_path::file_name(path), it->second);
    // The skew is added as a signed number, so a 10-byte file with a skew of -3 reports 7. Folders
    // keep their size, and the stored node does not change.
    if (!e.is_dir)
      e.size = static_cast<std::uint64_t>(static_cast<std::int64_t>(e.size) + size_skew);
    return e;
  }
  // Sums the files below a folder without counting the folders; a single file gives its own size
  // and a count of 1. size_skew and stat_refused are not applied here.
  VfsResult<TreeStats> stat_tree(std::string_view p) const override {
    if (!caps_.stat_tree) return Vfs::stat_tree(p);
    std::lock_guard l(m_);
    const std::string path = norm(p);
    auto it = nodes_.find(path);
    if (it == nodes_.end()) return std::unexpected(VfsError::not_found(path));
    if (!it->second.dir) return TreeStats{it->second.size, 1};
    TreeStats t;
    const std::string prefix = path == "/" ? "/" : path + "/";
    for (auto c = nodes_.upper_bound(prefix); c != nodes_.end() && c->first.starts_with(prefix);
         ++c) {
      if (!c->second.dir) {
        t.total_bytes += c->second.size;
        t.file_count += 1;
      }
    }
    return t;
  }
  VfsResult<void> add_local(std::vector<PackEntry> entries,
                            ProgressCallback progress) const override {
    if (!caps_.add_local) return Vfs::add_local(std::move(entries), std::move(progress));
    count("add_local");
    {
      // The request is recorded before the first file is opened, so one that fails later is
      // recorded too. The block releases the lock before the slow work on disk.
      std::lock_guard l(m_);
      add_local_requests_.push_back(entries);
    }
    for (std::uint64_t i = 0; i < entries.size(); ++i) {
      pause();
      const int fd = ::open(entries[i].local_path.c_str(), O_RDONLY | O_CLOEXEC);
      // Entries handled before the failing one stay in the store.
      if (fd < 0) return std::unexpected(VfsError::io(errno));
      Bytes data;
      std::uint8_t buf[65536];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0)
        data.insert(data.end(), buf, buf + n);
      ::close(fd);
      {
        std::lock_guard l(m_);
        // Archive names are taken relative to the root: "a/b.txt" ends up at "/a/b.txt".
        const std::string path = norm("/" + entries[i].archive_name);
        make_parents(path);
        Node node;
        node.size = data.size();
        node.data = std::move(data);
        nodes_[path] = std::move(node);
      }
      if (progress) progress({"adding " + entries[i].archive_name, i + 1});
    }
    return {};
  }
  // Reads one window of a local file and stores it through write_chunk, so that method's rules for
  // offset 0, the disk-full limit and discarded writes hold here as well.
  VfsResult<void> upload(std::string_view local_path, std::string_view p, std::uint64_t offset,
                         std::uint64_t size) const override {
    if (!caps_.local_transfer) return Vfs::upload(local_path, p, offset, size);
    count("upload");
    pause();
    const int fd = ::open(std::string(local_path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(VfsError::io(errno));
    Bytes data(size);
    const ssize_t n = ::pread(fd, data.data(), size, static_cast<off_t>(offset));
    ::close(fd);
    if (n < 0) return std::unexpected(VfsError::io(errno));
    // pread returns fewer bytes when the window reaches past the end of the file, and the unused
    // tail must not be stored.
    data.resize(static_cast<std::size_t>(n));
    {
      // This lock has to end with its block, because write_chunk below takes the same mutex.
      std::lock_guard l(m_);
      windows_.push_back(size);
    }
    // write_chunk pauses again, so an upload takes at least twice the set delay.
    return write_chunk(p, offset, std::move(data));
  }
  VfsResult<void> download(std::string_view p, std::string_view local_path, std::uint64_t offset,
                           std::uint64_t len) const override {
    if (!caps_.local_transfer) return Vfs::download(p, local_path, offset, len);
    count("download");
    pause();
    Bytes data;
    {
      // The bytes are copied out under the lock and written to disk after it is released. The
      // window is recorded even when the path turns out to be missing.
      std::lock_guard l(m_);
      windows_.push_back(len);
      auto it = nodes_.find(norm(p));
      if (it == nodes_.end()) return std::unexpected(VfsError::not_found(norm(p)));
      const auto& d = it->second.data;
      const std::uint64_t start = std::min<std::uint64_t>(offset, d.size());
      // The window is cut at the end of the file, but max_read does not shorten it.
      const std::uint64_t n = std::min<std::uint64_t>(len, d.size() - start);
      data.assign(d.begin() + static_cast<long>(start), d.begin() + static_cast<long>(start + n));
    }
    // Only the window at offset 0 empties the local file. Truncating at a later one would destroy
    // the windows already written.
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (offset == 0 ? O_TRUNC : 0);
    const int fd = ::open(std::string(local_path).c_str(), flags, 0644);
    if (fd < 0) return std::unexpected(VfsError::io(errno));
    const ssize_t w = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
    ::close(fd);
    if (w < 0) return std::unexpected(VfsError::io(errno));
    return {};
  }

 private:
  static std::string norm(std::string_view p) { return plugin_protocol::vfs_path::normalize(p); }
  static VfsEntry entry(const std::string& name, const Node& n) {
    VfsEntry e;
    e.name = name;
    e.size = n.size;
    e.is_dir = n.dir;
    // The octal modes carry the type as well as the permissions: 040000 marks a directory and
    // 0100000 a regular file.
    e.mode = n.dir ? 040755 : 0100644;
    return e;
  }
  // The caller must hold m_. The walk goes upwards and stops at the first ancestor that exists:
  // for "/a/b/c" in an empty store it adds "/a/b", then "/a".
  void make_parents(const std::string& path) const {
    std::string p = plugin_protocol::vfs_path::parent(path);
    while (p != "/" && !nodes_.count(p)) {
      nodes_[p] = Node{true, {}, 0};
      p = plugin_protocol::vfs_path::parent(p);
    }
  }
  void count(const std::string& op) const {
    std::lock_guard l(m_);
    ++calls_[op];
  }
  // Called without m_ held, so slow calls from several threads can overlap instead of queueing
  // behind one another.
  void pause() const {
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
  }

  // The overridden operations are const, so the state they change has to be mutable.
  mutable std::mutex m_;
  mutable std::map<std::string, Node> nodes_;
  mutable std::map<std::string, int> calls_;
  // Open streams by identifier, each with its path and the offset of the next byte to hand out.
  mutable std::map<std::uint64_t, std::pair<std::string, std::uint64_t>> streams_;
  mutable std::uint64_t next_stream_ = 0;
  mutable std::vector<std::uint64_t> windows_;
  mutable std::vector<std::vector<PackEntry>> add_local_requests_;
};

// Starts from the default capabilities and sets each listed member to true, so a test names only
// what it needs.
inline Caps caps_with(std::initializer_list<bool Caps::*> flags) {
  Caps c;
  for (auto f : flags)
    c.*f = true;
  return c;
}

}  // namespace plimbar::fstest
