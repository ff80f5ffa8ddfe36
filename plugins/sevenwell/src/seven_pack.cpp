// Packing: a new archive made from local files and trees, and the writing helpers that
// changing an open archive shares.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>
#include <plimbar_posix/os.hpp>
#include <plimbar_posix/replacer.hpp>
#include <plugin_protocol/handler_base.hpp>

#include "seven_state.hpp"
#include "seven_write.hpp"
#include "sevenz/writer.hpp"

namespace sevenwell {

namespace {

std::optional<std::uint64_t> seven_time_of(const struct timespec& t) {
  return unix_to_seven_time(t.tv_sec, t.tv_nsec);
}

}  // namespace

namespace write_detail {

Fail other(std::string text) {
  return err(pp::ErrorCode::Other, std::move(text));
}

// _Exit ends the process at once, without running destructors or exit handlers, so no caller gets
// to answer the request or clean up after this call.
[[noreturn]] void random_source_failed() {
  std::fputs("sevenwell: the system's random source failed\n", stderr);
  std::_Exit(pp::EXIT_FAILURE_REPORT);
}

// The random source failure is recognised by its message text alone, so the writer must report it
// with exactly that constant. In that case the function does not return; any other error becomes a
// reply prefixed with the step that failed.
Fail writer_fail(const char* what, const sevenz::Error& e) {
  if (e.message == sevenz::RANDOM_FAILURE_TEXT) random_source_failed();
  return other(fmt::format("{}: {}", what, e.message));
}

// Maps 0 to -1, 1 to 1 and 3 to 9. Level 2 and everything above 3 share the default, so 2 and 7
// both give 6 and an unknown level is not an error.
int preset_for_level(std::uint32_t level) {
  switch (level) {
    case 0:
      return -1;
    case 1:
      return 1;
    case 3:
      return 9;
    default:
      return 6;
  }
}

// Captures the descriptor number, not its ownership, so the file must stay open for as long as the
// returned function is used. A result of 0 means end of file, and a read interrupted by a signal
// is repeated rather than reported.
Pull fd_pull(int fd) {
  return [fd](std::uint8_t* buf, std::size_t len) -> sevenz::Result<std::size_t> {
    for (;;) {
      ssize_t n = ::read(fd, buf, len);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return plimbar::unexpected(sevenz::io_error("", errno));
    }
  };
}

Out<std::unique_ptr<LocalFile>> open_local(const std::string& path, bool follow_links) {
  auto f = std::make_unique<LocalFile>();
  // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer, and O_NOCTTY keeps a
  // terminal from becoming the controlling one. Such files are then turned away by the type check
  // below.
  f->fd = ::open(path.c_str(),
                 O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (follow_links ? 0 : O_NOFOLLOW));
  struct stat st {};
  if (f->fd < 0 || ::fstat(f->fd, &st) != 0) return plimbar::unexpected(pp::io_error_reply(errno));
  // The type is taken from the open descriptor, not the path, so the file checked is the one that
  // will be read.
  if (!S_ISREG(st.st_mode)) return plimbar::unexpected(pp::io_error_reply(EINVAL));
  f->size = static_cast<std::uint64_t>(st.st_size);
  return f;
}

// Files are opened without following links: a path that became a symbolic link after it was listed
// fails to open instead of pulling in the link's target.
Out<> add_local_tree(EntrySink& sink, const std::string& local, const std::string& name,
                     pp::ProgressThrottle& throttle, const pp::PackSkipSet& skip) {
  return pp::collect_local_entries(
      local, name, throttle,
      [&](const pp::LocalItem& item) -> Out<> {
        auto mtime = seven_time_of(item.meta.st_mtim);
        if (item.is_dir()) {
          if (auto r = sink.dir(item.archive_name, mtime); !r)
            return plimbar::unexpected(writer_fail("add dir", r.error()));
          return {};
        }
        // Streamed into the encoder, never held whole in memory.
        auto f = open_local(item.local_path, false);
        if (!f) return plimbar::unexpected(f.error());
        auto r = sink.file(item.archive_name, (*f)->size, fd_pull((*f)->fd), mtime);
        if (!r) {
          // A failure of the local file passes on its own message. A failure of the writer goes
          // through writer_fail, which also handles the random source.
          if (r.error().source) return plimbar::unexpected(other(r.error().error.message));
          return plimbar::unexpected(writer_fail("add file", r.error().error));
        }
        return {};
      },
      skip);
}

}  // namespace write_detail

using namespace write_detail;

pp::Reply pack_archive(const pp::op::Pack& op, const pp::ProgressSink& sink) {
  struct stat st {};
  // lstat also finds a symbolic link whose target is missing, so such a link counts as an existing
  // archive. This check fails early, before any packing work.
  if (::lstat(op.target.c_str(), &st) == 0)
    return err(pp::ErrorCode::AlreadyExists, "archive already exists: " + op.target);
  if (op.entries.empty()) return other("nothing to pack");
  TempFile tmp;
  if (auto r = tmp.create(op.target, plimbar::posix::ReplaceMode::Never); !r) return r.error();
  sevenz::WriterOptions o;
  o.preset = preset_for_level(op.level);
  if (!op.password.empty()) o.password = op.password;
  // Names are encrypted only together with a password; asking for it with an empty password leaves
  // the header plain.
  o.encrypt_header = op.encrypt_names && !op.password.empty();
  auto w = sevenz::Writer::create(tmp.fd(), o);
  if (!w) return writer_fail("create writer", w.error());
  EntrySink out(**w);
  pp::ProgressThrottle throttle(op.progress ? std::optional<pp::ProgressSink>(sink) : std::nullopt);
  pp::PackSkipSet skip;
  // Keeps the unfinished archive out of its own contents when a packed tree contains the temporary
  // file.
  skip.add_fd(tmp.fd());
  for (const auto& entry : op.entries) {
    auto name = pp::check_pack_entry_name(entry.archive_name);
    if (!name) return name.error();
    if (auto r = add_local_tree(out, entry.local_path, *name, throttle, skip); !r) return r.error();
  }
  // The order matters: empties come after the last entry has been added, finish completes the
  // archive, and only then may the file take the target name. An error at any earlier step returns
  // before that, so no partial archive appears at the target.
  if (auto r = out.empties(); !r) return writer_fail("write empties", r.error());
  if (auto r = (*w)->finish(); !r) return writer_fail("finish", r.error());
  // Never replaces a file that appeared at the target meanwhile.
  if (auto r = tmp.persist(); !r) return r.error();
  return pp::reply::Ok{};
}

}  // namespace sevenwell
