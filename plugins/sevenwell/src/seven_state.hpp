#pragma once
// The sevenwell plugin: its state, the index of the archive and the request handlers.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include <plugin_protocol/runtime.hpp>

#include "sevenz/archive.hpp"

namespace sevenwell {

namespace pp = plugin_protocol;

struct IndexEntry {
  std::optional<std::uint64_t> mtime;  // Unix seconds
  std::optional<std::uint32_t> block;  // 7z folder holding the data
  std::optional<std::uint32_t> file;   // position in the archive's file list (reads match on it)
  std::string name;                    // name in the archive (after the next rewrite)
  std::optional<std::string> source;   // stored name, when a rename changed `name`
  std::uint64_t size = 0;
  bool is_dir = false;
};

struct SevenState {
  std::string archive_path;
  std::optional<std::string> password;
  std::optional<std::string> load_error;
  std::unordered_map<std::string, IndexEntry> index;
  std::set<std::string> dirs{"/"};
  pp::StreamTable streams;
  std::shared_ptr<const sevenz::Archive> archive;
  bool encrypted = false;
  // Positions in the archive's file list that the index shows; the others (an earlier entry
  // under a repeated name, a name that is only the root) are carried over by rewrites.
  std::set<std::uint32_t> shown;
  // For each hidden entry under a repeated name, the shown entry whose path it shares: it is
  // removed and renamed together with that one.
  std::map<std::uint32_t, std::uint32_t> shadowed_by;
};

// 7z ticks (100 ns since 1601) and Unix seconds.
std::uint64_t seven_time_to_unix(std::uint64_t ticks);
std::optional<std::uint64_t> unix_to_seven_time(std::int64_t seconds, std::int64_t nanoseconds);
std::optional<std::uint64_t> seven_time_now();

SevenState seven_open(const std::string& path);
void build_index(const sevenz::Archive& archive, std::unordered_map<std::string, IndexEntry>& index,
                 std::set<std::string>& dirs);
void index_archive(SevenState& s, std::shared_ptr<const sevenz::Archive> archive);
plimbar::expected<void, sevenz::Error> reload_index(SevenState& state);

pp::reply::Error seven_error_reply(const sevenz::Error& error);
std::optional<pp::reply::Error> archive_guard(const SevenState& state);

pp::Reply seven_handle(SevenState& state, std::uint64_t id, pp::Op& op,
                       const pp::ProgressSink& sink);

// Reading requests.
pp::Reply list_dir(SevenState& s, const pp::op::ListDir& op);
pp::Reply stat_path(SevenState& s, const pp::op::Stat& op);
pp::Reply read_member(SevenState& s, const pp::op::Read& op);
pp::Reply read_range(SevenState& s, const pp::op::ReadRange& op);
pp::Reply open_stream(SevenState& s, const pp::op::OpenStream& op);
pp::Reply download_window(SevenState& s, const pp::op::Download& op);
pp::Reply stat_tree(SevenState& s, const pp::op::StatTree& op);

// Changing requests and packing.
pp::Reply make_dir(SevenState& s, const pp::op::Mkdir& op);
pp::Reply rename_path(SevenState& s, const pp::op::Rename& op);
pp::Reply remove_path(SevenState& s, const pp::op::Remove& op);
pp::Reply write_member(SevenState& s, pp::op::Write& op);
pp::Reply upload_member(SevenState& s, const pp::op::Upload& op);
pp::Reply add_local(SevenState& s, const pp::op::AddLocal& op, const pp::ProgressSink& sink);
pp::Reply pack_archive(const pp::op::Pack& op, const pp::ProgressSink& sink);

// A block's reader moved to one member, ready to read it.
struct MemberReader {
  std::shared_ptr<sevenz::FileSource> source;
  std::unique_ptr<sevenz::FolderReader> reader;
};
// Opens the archive file anew and walks the entry's block up to the entry; errors as replies.
plimbar::expected<MemberReader, pp::reply::Error> open_member(
    const std::string& archive_path, std::shared_ptr<const sevenz::Archive> archive,
    const IndexEntry& entry, const std::string& password);

inline pp::reply::Error err(pp::ErrorCode code, std::string message) {
  return pp::reply::Error{code, std::move(message)};
}

}  // namespace sevenwell
