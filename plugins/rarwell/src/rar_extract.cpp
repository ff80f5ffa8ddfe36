#include "rar_extract.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string_view>

#include "rar_headers.hpp"
#include "rar_names.hpp"

namespace rarwell {

namespace {

using plugin_protocol::ErrorCode;
using plugin_protocol::reply::Error;

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

bool any_volume_missing(const std::vector<std::string>& volumes) {
  for (const auto& v : volumes)
    if (::access(v.c_str(), R_OK) != 0) return true;
  return false;
}

Error failure(std::string_view prefix, RarResult result, Phase phase) {
  return Error{ErrorCode::Other, std::string(prefix) + std::string(result_text(result, phase))};
}

// The result code that best describes a failed libarchive data call.
RarResult data_failure(archive* a, const std::vector<std::string>& volumes) {
  if (any_volume_missing(volumes)) return RarResult::EOpen;
  switch (archive_errno(a)) {
    case ENOMEM:
      return RarResult::NoMemory;
    case EIO:
      return RarResult::ERead;
    default:
      return RarResult::BadData;
  }
}

plimbar::expected<ArchivePtr, Error> open_archive(const std::vector<std::string>& volumes) {
  ArchivePtr a(archive_read_new());
  if (!a) return plimbar::unexpected(failure("open: ", RarResult::NoMemory, Phase::Open));
  archive_read_support_format_rar(a.get());
  archive_read_support_format_rar5(a.get());
  std::vector<const char*> names;
  for (const auto& v : volumes)
    names.push_back(v.c_str());
  names.push_back(nullptr);
  if (archive_read_open_filenames(a.get(), names.data(), EXTRACT_CHUNK) != ARCHIVE_OK) {
    const bool readable = ::access(volumes.front().c_str(), R_OK) == 0;
    return plimbar::unexpected(
        failure("open: ", readable ? RarResult::BadArchive : RarResult::EOpen, Phase::Open));
  }
  return a;
}

// Whether libarchive's header names `key`. libarchive and the header reader may decode a
// name that is not valid UTF-8 differently, so every decoding of the raw name counts.
bool entry_matches(archive_entry* e, const std::string& key) {
  for (const char* name : {archive_entry_pathname_utf8(e), archive_entry_pathname(e)}) {
    if (!name) continue;
    if (normalize_member_name(utf8_lossy(name)) == key ||
        normalize_member_name(decode_narrow_name(name)) == key)
      return true;
  }
  return false;
}

enum class Walk { Found, NotFound };

// Moves to the member: the first header named `key` at or after position `from`.
plimbar::expected<Walk, Error> seek_member(archive* a, archive_entry** e,
                                           const std::vector<std::string>& volumes,
                                           const std::string& key, std::size_t from) {
  for (std::size_t i = 0;; ++i) {
    const int r = archive_read_next_header(a, e);
    if (r == ARCHIVE_EOF) return Walk::NotFound;
    if (r < ARCHIVE_WARN) {
      const RarResult why = any_volume_missing(volumes) ? RarResult::EOpen : RarResult::BadData;
      return plimbar::unexpected(failure("read header: ", why, Phase::HeaderRead));
    }
    if (i >= from && entry_matches(*e, key)) return Walk::Found;
    if (archive_read_data_skip(a) < ARCHIVE_WARN)
      return plimbar::unexpected(failure("skip: ", data_failure(a, volumes), Phase::Process));
  }
}

}  // namespace

plimbar::expected<void, Error> extract_member(const std::vector<std::string>& volumes,
                                              const std::string& key, const IndexEntry& entry,
                                              const ChunkSink& sink, bool follow_links) {
  // The member at its indexed position first, so that of two members with one name the one
  // the index describes is read; then, should the archive have changed, any of that name.
  ArchivePtr a;
  archive_entry* e = nullptr;
  for (const std::size_t from : {entry.ordinal, std::size_t{0}}) {
    auto opened = open_archive(volumes);
    if (!opened) return plimbar::unexpected(opened.error());
    a = std::move(*opened);
    auto walk = seek_member(a.get(), &e, volumes, key, from);
    if (!walk) return plimbar::unexpected(walk.error());
    if (*walk == Walk::Found) break;
    a.reset();
    if (from == 0) break;
  }
  if (!a)
    return plimbar::unexpected(Error{ErrorCode::NotFound, "entry not found in archive: " + key});

  if (entry.encrypted || archive_entry_is_data_encrypted(e))
    return plimbar::unexpected(failure("extract: ", RarResult::MissingPassword, Phase::Process));

  // A hard link's data is its target's, which an earlier header holds.
  if (const char* target = archive_entry_hardlink(e); target && follow_links) {
    const std::string target_key = normalize_member_name(target);
    a.reset();  // frees `target`
    IndexEntry linked = entry;
    linked.is_link = false;
    linked.ordinal = 0;
    return extract_member(volumes, target_key, linked, sink, false);
  }

  // A RAR 4 symbolic link stores its target as the member's data; libarchive hands the
  // target over as link metadata instead.
  if (archive_entry_filetype(e) == AE_IFLNK) {
    const char* target = archive_entry_symlink_utf8(e);
    if (!target) target = archive_entry_symlink(e);
    const std::string_view t = target ? target : "";
    if (!t.empty() && t.size() == entry.size) {
      sink({reinterpret_cast<const std::uint8_t*>(t.data()), t.size()});
      return {};
    }
  }

  std::vector<std::uint8_t> buffer(EXTRACT_CHUNK);
  std::uint64_t total = 0;
  for (;;) {
    const la_ssize_t n = archive_read_data(a.get(), buffer.data(), buffer.size());
    if (n < 0)
      return plimbar::unexpected(
          failure("extract: ", data_failure(a.get(), volumes), Phase::Process));
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    if (!sink({buffer.data(), static_cast<std::size_t>(n)})) return {};
  }
  // libarchive can end a member cleanly where a later volume is missing or the data was cut
  // off; the size from the header tells.
  if (!entry.is_link && !entry.size_unknown && total != entry.size) {
    const RarResult why =
        total < entry.size && any_volume_missing(volumes) ? RarResult::EOpen : RarResult::BadData;
    return plimbar::unexpected(failure("extract: ", why, Phase::Process));
  }
  return {};
}

}  // namespace rarwell
