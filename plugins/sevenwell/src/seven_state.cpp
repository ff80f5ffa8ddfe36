// Start-up and the index of sevenwell.
#include "seven_state.hpp"

#include <sys/stat.h>

#include <chrono>

#include <fmt/format.h>
#include <plugin_protocol/vfs_path.hpp>

namespace sevenwell {

namespace vp = plugin_protocol::vfs_path;

namespace {
// Reads a 7z archive's file list into an index by path and opens readers on single entries.
// seven_open fills a new state and reload_index reads the archive again with the password now held
// in it. Both go through index_archive, so the index, the shown and shadowed sets and the archive
// pointer change together. Failures met while opening are kept in the state, and archive_guard
// turns them into replies.
constexpr std::uint64_t TICKS_PER_SECOND = 10'000'000;
constexpr std::uint64_t EPOCH_GAP_SECONDS = 11'644'473'600;

bool password_failure(const sevenz::Error& e) {
  return e.kind == sevenz::Error::Kind::PasswordRequired ||
         e.kind == sevenz::Error::Kind::WrongPassword;
}
}  // namespace

// Fractions of a second are dropped and times before 1970 become 0: 116444736015000000 ticks give
// 11644473601 seconds, hence 1.
std::uint64_t seven_time_to_unix(std::uint64_t ticks) {
  std::uint64_t seconds = ticks / TICKS_PER_SECOND;
  return seconds < EPOCH_GAP_SECONDS ? 0 : seconds - EPOCH_GAP_SECONDS;
}

// Gives nothing for negative input or a result beyond 64 bits. One second and 250 ns become
// 116444736010000002 ticks, the last 50 ns being cut off.
std::optional<std::uint64_t> unix_to_seven_time(std::int64_t seconds, std::int64_t nanoseconds) {
  if (seconds < 0 || nanoseconds < 0) return std::nullopt;
  std::uint64_t s = static_cast<std::uint64_t>(seconds) + EPOCH_GAP_SECONDS;
  if (s < EPOCH_GAP_SECONDS || s > UINT64_MAX / TICKS_PER_SECOND) return std::nullopt;
  std::uint64_t t = s * TICKS_PER_SECOND;
  std::uint64_t frac = static_cast<std::uint64_t>(nanoseconds) / 100;
  if (t > UINT64_MAX - frac) return std::nullopt;
  return t + frac;
}

std::optional<std::uint64_t> seven_time_now() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d - s);
  return unix_to_seven_time(s.count(), ns.count());
}

void build_index(const sevenz::Archive& archive, std::unordered_map<std::string, IndexEntry>& index,
                 std::set<std::string>& dirs) {
  index.clear();
  dirs = {"/"};
  for (std::uint32_t i = 0; i < archive.files.size(); ++i) {
    const auto& f = archive.files[i];
    std::string path = vp::normalize(f.name);
    IndexEntry e;
    if (f.mtime) e.mtime = seven_time_to_unix(*f.mtime);
    if (f.is_dir) dirs.insert(path);
    e.block = f.folder;
    e.file = i;
    e.name = f.name;
    e.size = f.size;
    e.is_dir = f.is_dir;
    // A later entry with the same path replaces an earlier one, so the last in the list wins.
    index[path] = std::move(e);
    // Parents are added even when the archive has no entries for them: /a/b/c adds /a/b and /a.
    for (std::string p = vp::parent(path); p != "/"; p = vp::parent(p))
      dirs.insert(p);
  }
  // A name that normalises to the root stands for the root itself.
  index.erase("/");
}

void index_archive(SevenState& s, std::shared_ptr<const sevenz::Archive> archive) {
  build_index(*archive, s.index, s.dirs);
  s.shown.clear();
  s.shadowed_by.clear();
  for (const auto& [k, e] : s.index)
    if (e.file) s.shown.insert(*e.file);
  // With a.txt at positions 0 and 2, the index keeps 2, so shadowed_by maps 0 to 2. A name that is
  // only the root finds no index entry and lands in neither set.
  for (std::uint32_t i = 0; i < archive->files.size(); ++i) {
    if (s.shown.count(i)) continue;
    auto it = s.index.find(vp::normalize(archive->files[i].name));
    if (it != s.index.end() && it->second.file) s.shadowed_by[i] = *it->second.file;
  }
  s.archive = std::move(archive);
}

SevenState seven_open(const std::string& path) {
  SevenState s;
  s.archive_path = path;
  struct stat st {};
  // A path that stat cannot reach gives an empty state without load_error.
  if (::stat(path.c_str(), &st) != 0) return s;
  auto src = sevenz::FileSource::open(path);
  if (!src) {
    s.load_error = "open archive: " + src.error().message;
    return s;
  }
  // No password is known yet. Failing for want of one is not a load error: encrypted is set and
  // the index stays empty until a reload_index succeeds.
  auto a = sevenz::read_archive(**src, "");
  if (!a) {
    if (password_failure(a.error()))
      s.encrypted = true;
    else
      s.load_error = "open archive: " + a.error().message;
    return s;
  }
  s.encrypted = a->any_encrypted();
  index_archive(s, std::make_shared<const sevenz::Archive>(std::move(*a)));
  return s;
}

// On failure the old index and archive stay as they were, because index_archive runs only after a
// complete read.
plimbar::expected<void, sevenz::Error> reload_index(SevenState& s) {
  auto src = sevenz::FileSource::open(s.archive_path);
  if (!src) return plimbar::unexpected(src.error());
  auto a = sevenz::read_archive(**src, s.password.value_or(""));
  if (!a) return plimbar::unexpected(a.error());
  index_archive(s, std::make_shared<const sevenz::Archive>(std::move(*a)));
  return {};
}

pp::reply::Error seven_error_reply(const sevenz::Error& e) {
  return err(password_failure(e) ? pp::ErrorCode::WrongPassword : pp::ErrorCode::Other, e.message);
}

std::optional<pp::reply::Error> archive_guard(const SevenState& s) {
  if (s.load_error) return err(pp::ErrorCode::Other, *s.load_error);
  if (auto r = pp::ensure_unlocked(s.encrypted, s.password); !r) return r.error();
  return std::nullopt;
}

// entry.block must hold a value. The returned reader stands at the entry, with the files before it
// in the block passed over.
plimbar::expected<MemberReader, pp::reply::Error> open_member(
    const std::string& archive_path, std::shared_ptr<const sevenz::Archive> archive,
    const IndexEntry& entry, const std::string& password) {
  auto src = sevenz::FileSource::open(archive_path);
  if (!src) return plimbar::unexpected(err(pp::ErrorCode::Other, src.error().message));
  auto reader = sevenz::open_folder(*src, archive, *entry.block, password);
  if (!reader) return plimbar::unexpected(seven_error_reply(reader.error()));
  // The entry is found by its position in the block: names may repeat within an archive.
  for (;;) {
    auto next = (*reader)->next_file();
    if (!next) return plimbar::unexpected(seven_error_reply(next.error()));
    if (!*next)
      return plimbar::unexpected(err(pp::ErrorCode::NotFound, "entry not found: " + entry.name));
    if (entry.file ? **next == *entry.file : archive->files[**next].name == entry.name)
      return MemberReader{std::move(*src), std::move(*reader)};
  }
}

}  // namespace sevenwell
