// Packing local files into a new archive, and adding local files to the open one.
#include <sys/stat.h>

#include <cerrno>
#include <ctime>

#include <fmt/format.h>
#include <plugin_protocol/vfs_path.hpp>

#include "zip_state.hpp"

namespace zipwell {

namespace vfs_path = plugin_protocol::vfs_path;
using plugin_protocol::ErrorCode;
using plugin_protocol::LocalItem;
using plugin_protocol::ProgressThrottle;
namespace reply = plugin_protocol::reply;

namespace {

// Packs local files into a new archive, or rewrites the open archive with local files added. Both
// requests go through walk_entries, which checks each requested name and hands the collected items
// to a callback; add_local_entry then turns an item into a directory or file member. Packing walks
// once, inside write_archive_file. Adding walks twice: first to gather the names the rebuild
// replaces, then inside rewrite_archive to write the data. A skip set keeps the archive being
// written or rebuilt out of its own input.
struct LevelChoice {
  bool deflate;
  std::uint32_t level;
};

// Index 0 turns deflate off, and 1, 2 and 3 deflate at levels 1, 6 and 9. An index out of range is
// not an error: 7 gives {true, 6}, the same as index 2.
LevelChoice level_choice(std::uint32_t index) {
  switch (index) {
    case 0:
      return {false, 0};
    case 1:
      return {true, 1};
    case 2:
      return {true, 6};
    case 3:
      return {true, 9};
    default:
      return {true, 6};
  }
}

// A clock value that unix_to_dos cannot convert falls back to a fixed DosTime, so callers need no
// error path.
DosTime now_dos() {
  return unix_to_dos(static_cast<std::int64_t>(std::time(nullptr))).value_or(DosTime{0x21, 0});
}

// Writes one walked item. `progress` counts a file once its data has been written.
plimbar::expected<void, Error> add_local_entry(ZipWriter& writer, const EntryOptions& defaults,
                                               const LocalItem& item, ProgressThrottle& progress) {
  // Works on a copy, because the same defaults serve the whole walk and changes for one item must
  // not reach the next.
  EntryOptions options = defaults;
  // A modification time with no DOS form is replaced by the time in the defaults, which for a new
  // archive is the moment of packing.
  options.time = unix_to_dos(static_cast<std::int64_t>(item.meta.st_mtime)).value_or(defaults.time);
  if (item.is_dir()) {
    options.permissions = 0755;
    // A directory member has no data to encrypt, so it is added without the password even when the
    // files around it get one.
    options.password.reset();
    // The trailing slash is what marks a zip member as a directory.
    return writer.add_dir(item.archive_name + "/", options);
  }
  options.permissions = 0644;
  std::string name = item.archive_name;
  return writer.add_local_file(item.archive_name, item.local_path, options,
                               [&progress, name] { progress.tick(name); });
}

std::optional<plugin_protocol::ProgressSink> wanted(bool progress,
                                                    const plugin_protocol::ProgressSink& sink) {
  // An empty optional builds a throttle with no sink, so callers can tick it without checking
  // whether progress was asked for.
  if (!progress) return std::nullopt;
  return sink;
}

// Walks every entry of a request, handing its items to `adder`.
plimbar::expected<void, Error> walk_entries(const std::vector<plugin_protocol::PackEntry>& entries,
                                            const plugin_protocol::LocalAdder& adder,
                                            const plugin_protocol::PackSkipSet& skip) {
  // The collector needs a throttle, but this one has no sink. Progress is ticked by
  // add_local_entry instead, as data is written.
  ProgressThrottle counter(std::nullopt);
  for (const auto& entry : entries) {
    // Names are checked one entry at a time, so a bad third name is found only after the first two
    // entries have reached the adder.
    auto name = plugin_protocol::check_pack_entry_name(entry.archive_name);
    if (!name) return plimbar::unexpected(name.error());
    auto walked =
        plugin_protocol::collect_local_entries(entry.local_path, *name, counter, adder, skip);
    if (!walked) return plimbar::unexpected(walked.error());
  }
  return {};
}

}  // namespace

Reply zip_pack(const plugin_protocol::op::Pack& op, const plugin_protocol::ProgressSink& sink) {
  struct stat st {};
  // Gives an early answer before any work is done. ReplaceMode::Never below still covers a target
  // that appears after this check.
  if (::stat(op.target.c_str(), &st) == 0) {
    return Error{ErrorCode::AlreadyExists, fmt::format("archive already exists: {}", op.target)};
  }
  if (op.entries.empty()) return Error{ErrorCode::Other, "nothing to pack"};
  LevelChoice choice = level_choice(op.level);
  EntryOptions defaults;
  defaults.deflate = choice.deflate;
  defaults.level = choice.level;
  defaults.time = now_dos();
  if (!op.password.empty()) defaults.password = op.password;
  ProgressThrottle progress(wanted(op.progress, sink));
  auto fill = [&](ZipWriter& writer, int fd) -> plimbar::expected<void, Error> {
    plugin_protocol::PackSkipSet skip;
    // The target may lie inside a folder being packed; skipping its descriptor keeps the archive
    // from taking in its own unfinished output.
    skip.add_fd(fd);
    return walk_entries(
        op.entries,
        [&](const LocalItem& item) { return add_local_entry(writer, defaults, item, progress); },
        skip);
  };
  auto written = write_archive_file(op.target, plimbar::posix::ReplaceMode::Never,
                                    "archive already exists: {}", fill);
  if (!written) return written.error();
  return reply::Ok{};
}

Reply zip_add_local(ZipState& state, const plugin_protocol::op::AddLocal& op,
                    const plugin_protocol::ProgressSink& sink) {
  if (auto error = common_checks(state)) return *error;
  plugin_protocol::PackSkipSet skip;
  // The open archive may sit in one of the added folders and must not become a member of itself.
  skip.add_path(state.archive_path);
  std::set<std::string> new_keys;
  // The first pass writes nothing and only records normalized names, since the rebuild must know
  // which members are replaced before it starts. A bad name or a failed walk thus ends the request
  // with the archive untouched.
  auto first = walk_entries(
      op.entries,
      [&](const LocalItem& item) -> plimbar::expected<void, Error> {
        new_keys.insert(vfs_path::normalize(item.archive_name));
        return {};
      },
      skip);
  if (!first) return first.error();
  auto options = new_member_options(state);
  if (!options) return options.error();
  EntryOptions defaults = *options;
  defaults.deflate = true;
  defaults.level = 0;
  ProgressThrottle progress(wanted(op.progress, sink));
  RebuildAdditions additions;
  additions.replaced_keys = new_keys;
  // The rebuild and the added files share one throttle, so progress runs through a single counter.
  additions.carried_progress = &progress;
  additions.add = [&](ZipWriter& writer, int temp_fd) -> plimbar::expected<void, Error> {
    // The temporary file exists only once the rebuild runs, so its descriptor joins a copy of the
    // first pass's skip set here.
    plugin_protocol::PackSkipSet second_skip = skip;
    second_skip.add_fd(temp_fd);
    return walk_entries(
        op.entries,
        [&](const LocalItem& item) { return add_local_entry(writer, defaults, item, progress); },
        second_skip);
  };
  // The additions hold a pointer and references to locals of this function, so they must not be
  // used after it returns.
  auto rebuilt = rewrite_archive(state, nullptr, &additions);
  if (!rebuilt) return rebuilt.error();
  return reply::Ok{};
}

}  // namespace zipwell
