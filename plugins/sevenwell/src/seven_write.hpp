#pragma once
// What changing an open archive and packing a new one share: the temporary file that takes
// the target's place, the sink that feeds entries to the writer, and the streaming of local
// files and trees. Defined in seven_pack.cpp; nothing outside the two writers includes this.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <plimbar_posix/os.hpp>
#include <plimbar_posix/replacer.hpp>
#include <plugin_protocol/handler_base.hpp>

#include "seven_state.hpp"
#include "sevenz/writer.hpp"

namespace sevenwell::write_detail {

using Fail = pp::reply::Error;
template <class T = void>
using Out = plimbar::expected<T, Fail>;

Fail other(std::string text);

// A failure of the random source ends the process: nothing may be encrypted without it.
[[noreturn]] void random_source_failed();

Fail writer_fail(const char* what, const sevenz::Error& e);

int preset_for_level(std::uint32_t level);

// The new archive, nameless (or under a locked temporary name) beside the target until it
// is complete; dropped unless committed, so a failure or a killed process leaves nothing.
class TempFile {
 public:
  // ReplaceMode::Replace: the commit replaces an existing archive (the file a link leads to,
  // keeping its mode and owner); Never: an existing target is never replaced. A new archive
  // gets the permissions 0600 less the umask.
  Out<> create(const std::string& target, plimbar::posix::ReplaceMode mode) {
    plimbar::posix::ReplaceOptions options;
    options.mode = mode;
    options.new_file_mode = 0600;
    auto r = plimbar::posix::Replacer::begin(target, options);
    if (!r) return plimbar::unexpected(pp::io_error_reply(r.error().code));
    replacer_.emplace(std::move(*r));
    return {};
  }
  // Gives the file the target's name.
  Out<> persist() {
    if (auto r = replacer_->commit(); !r)
      return plimbar::unexpected(
          other(fmt::format("persist: {}", plimbar::os_error_text(r.error().code))));
    return {};
  }
  int fd() const { return replacer_->fd(); }

 private:
  std::optional<plimbar::posix::Replacer> replacer_;
};

// Where a new entry's bytes come from.
using Pull = std::function<sevenz::Result<std::size_t>(std::uint8_t*, std::size_t)>;

struct EmptyFile {
  std::string name;
  std::optional<std::uint64_t> mtime;
};

struct PushError {
  bool source = false;  // the data source failed (not the writer)
  sevenz::Error error;
};

class EntrySink {
 public:
  explicit EntrySink(sevenz::Writer& w) : w_(w) {}

  // A file with `size` bytes from `pull`; an empty one is kept back for the end.
  plimbar::expected<void, PushError> file(const std::string& name, std::uint64_t size,
                                          const Pull& pull, std::optional<std::uint64_t> mtime) {
    if (size == 0) {
      empties_.push_back({name, mtime});
      return {};
    }
    if (auto r = w_.begin_file(name, mtime, size); !r)
      return plimbar::unexpected(PushError{false, r.error()});
    // One read buffer for every file, left uninitialised: clearing a fresh one for each of
    // many small files cost more than reading them.
    if (!buf_) buf_ = std::make_unique_for_overwrite<std::uint8_t[]>(READ_BYTES);
    for (;;) {
      auto n = pull(buf_.get(), READ_BYTES);
      if (!n) return plimbar::unexpected(PushError{true, n.error()});
      if (*n == 0) break;
      if (auto r = w_.write({buf_.get(), *n}); !r)
        return plimbar::unexpected(PushError{false, r.error()});
    }
    if (auto r = w_.end_file(); !r) return plimbar::unexpected(PushError{false, r.error()});
    return {};
  }
  sevenz::Result<void> dir(const std::string& name, std::optional<std::uint64_t> mtime) {
    return w_.add_empty(name, true, mtime);
  }
  sevenz::Result<void> empties() {
    for (const auto& e : empties_)
      if (auto r = w_.add_empty(e.name, false, e.mtime); !r) return r;
    return {};
  }

 private:
  static constexpr std::size_t READ_BYTES = std::size_t{1} << 20;
  sevenz::Writer& w_;
  std::vector<EmptyFile> empties_;
  std::unique_ptr<std::uint8_t[]> buf_;
};

Pull fd_pull(int fd);

// Opens a local file for streaming; the descriptor closes with the holder.
struct LocalFile {
  int fd = -1;
  std::uint64_t size = 0;
  ~LocalFile() {
    if (fd >= 0) ::close(fd);
  }
};

// Only regular files are read: a FIFO or device would block or never end. A file met by the
// walk is opened without following a link (it may have been swapped for one since); a file
// given to an upload is the user's own choice and may be reached through one.
Out<std::unique_ptr<LocalFile>> open_local(const std::string& path, bool follow_links);

// Adds the local file or tree at `local` under `name`.
Out<> add_local_tree(EntrySink& sink, const std::string& local, const std::string& name,
                     pp::ProgressThrottle& throttle, const pp::PackSkipSet& skip);

}  // namespace sevenwell::write_detail
