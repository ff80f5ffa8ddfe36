#pragma once
// The state of one zipwell process and the answers to its requests.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <plimbar_posix/replacer.hpp>
#include <plugin_protocol/handler_base.hpp>
#include <plugin_protocol/runtime.hpp>
#include <plugin_protocol/wire.hpp>

#include "zip_index.hpp"

namespace zipwell {

using plugin_protocol::Reply;

// Everything the process knows about its archive; main thread only.
struct ZipState {
  std::string archive_path;
  std::string comment;
  std::optional<std::string> open_error;
  std::optional<std::string> password;
  std::map<std::string, ZipIndexEntry> entries;
  std::set<std::string> folders{"/"};
  std::vector<HiddenMember> hidden;
  plugin_protocol::StreamTable streams;
  bool encrypted = false;
  // The archive file this index was read from, or last written, exists. While false the
  // archive is new: a file that appears at its path is someone else's and is never replaced.
  bool on_disk = false;
};

// Opens and indexes the archive named on the command line; always yields a state.
ZipState zip_open_index(const std::string& archive_path);

// Answers one request through a ZipHandler working on `state`.
Reply zip_handle(ZipState& state, std::uint64_t id, plugin_protocol::Op& op,
                 const plugin_protocol::ProgressSink& sink);

// Capability flags of the plugin.
plugin_protocol::Caps zip_caps(const ZipState& state);

// --- pieces shared by the request modules ------------------------------------------------

// Open-error check, then the lock check.
std::optional<Error> common_checks(const ZipState& state);

// The record of a file member at `key`, or the "no such file" / "is a directory" error.
plimbar::expected<const ZipIndexEntry*, Error> find_file(const ZipState& state,
                                                         const std::string& key);

// The archive file opened read-only with its central directory read.
plimbar::expected<ZipReader, Error> open_archive(const std::string& path);

// Reading requests.
Reply zip_list_dir(const ZipState& state, const std::string& path);
Reply zip_stat(const ZipState& state, const std::string& path);
Reply zip_read(const ZipState& state, const std::string& path, std::uint64_t cap);
Reply zip_read_range(const ZipState& state, const std::string& path, std::uint64_t offset,
                     std::uint64_t length);
Reply zip_open_stream(ZipState& state, const std::string& path);
Reply zip_download(const ZipState& state, const plugin_protocol::op::Download& op);
Reply zip_stat_tree(const ZipState& state, const std::string& path);
Reply zip_unlock(ZipState& state, const std::string& password);

// A file member written afresh by a rebuild.
struct NewMember {
  std::string key;
  const plugin_protocol::Bytes* bytes = nullptr;  // either the bytes
  std::string local_path;                         // or a local file read while writing
};

// Extra work of a rebuild: new entries written before the carried records, and the keys
// they replace (records and hidden members under those keys are not carried).
struct RebuildAdditions {
  std::function<plimbar::expected<void, Error>(ZipWriter&, int temp_fd)> add;
  std::set<std::string> replaced_keys;
  plugin_protocol::ProgressThrottle* carried_progress = nullptr;
};

// Writes the archive anew from the index into a temporary file beside it and renames it
// into place; on success the index is reloaded from the new file.
plimbar::expected<void, Error> rewrite_archive(ZipState& state, const NewMember* member,
                                               const RebuildAdditions* additions = nullptr);

// Changing requests.
Reply zip_mkdir(ZipState& state, const std::string& path);
Reply zip_rename(ZipState& state, const std::string& from, const std::string& to);
Reply zip_remove(ZipState& state, const std::string& path, plugin_protocol::RemoveMode mode);
Reply zip_write(ZipState& state, const std::string& path, const plugin_protocol::Bytes& data);
Reply zip_upload(ZipState& state, const plugin_protocol::op::Upload& op);

// Packing.
Reply zip_pack(const plugin_protocol::op::Pack& op, const plugin_protocol::ProgressSink& sink);
Reply zip_add_local(ZipState& state, const plugin_protocol::op::AddLocal& op,
                    const plugin_protocol::ProgressSink& sink);

// Entry options for a member written into this archive: encrypted with the held password
// when the archive has encrypted members.
plimbar::expected<EntryOptions, Error> new_member_options(const ZipState& state);

// Writes a fresh archive into a temporary file in the folder of `target`, then moves it
// there. ReplaceMode::Replace: an existing file is replaced (keeping its mode and owner);
// Never: a file that appeared meanwhile is never replaced and the move fails with
// already-exists.
plimbar::expected<void, Error> write_archive_file(
    const std::string& target, plimbar::posix::ReplaceMode mode, std::string_view exists_message,
    const std::function<plimbar::expected<void, Error>(ZipWriter&, int fd)>& fill);

}  // namespace zipwell
