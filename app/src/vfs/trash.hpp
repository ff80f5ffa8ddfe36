#pragma once
// The freedesktop.org trash: moving an entry into it, listing what it holds, and dropping the
// ".trashinfo" record of an item that was deleted for good.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plimbar::vfs {

struct TrashListing {
  std::vector<std::string> entries;  // full paths, sorted, without duplicates
  bool denied = false;               // a trash folder could not be read: access denied
};

// "Trash/files" below XDG_DATA_HOME (when set, valid UTF-8 and not empty) or below the home
// folder's ".local/share".
std::string home_trash_files_dir();

// The items of the home trash and of the per-mount trash folders of `mounts`.
TrashListing list_trash(const std::vector<std::string>& mounts);

// Deletes the info record of an item that was just deleted for good from a trash "files"
// folder; anything else is left alone, and failures are ignored.
void remove_trashinfo(std::string_view path);

// The name an item of a trash "files" folder had before it was trashed, from the Path= key of
// its ".trashinfo" record; none when the item has no readable record.
std::optional<std::string> trash_original_name(std::string_view item);

// Moves `path` into the home trash when it lives on the same file system, else into the
// trash folder of its mount (".Trash/<uid>" when the administrator made one, else
// ".Trash-<uid>"), writing its info record first. The name in the trash is shortened where
// needed so that it and its record's name fit the file system; the record keeps the original
// path. The error is a description of the failure.
std::expected<void, std::string> move_to_trash(const std::string& path);

// Percent-encodes a path for the Path= key: every byte except unreserved characters and '/'.
std::string trash_encode_path(std::string_view path);

}  // namespace plimbar::vfs
