#pragma once
// The file-system side of drops and pastes, run off the GUI thread: which dropped items and
// clipboard lines name existing files, and where each pasted file goes.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plimbar::app {

// Takes lines off the front of `rest` (ended by a line feed; a carriage return before it is
// trimmed with the other white space) until one names an existing local file, and returns that
// path; none once the text is used up. Lines are plain absolute paths: empty lines, relative
// paths (the program's working folder means nothing to the user) and missing paths are skipped.
std::optional<std::string> first_existing_path(std::string_view& rest);
// Every path of `text` that first_existing_path finds, in order.
std::vector<std::string> existing_paths_in(std::string_view text);
// The dropped items that are UTF-8 text and name existing local files, in order.
std::vector<std::string> existing_dropped_items(const std::vector<std::string>& items);

// A free name in `folder` for a copy of `name`: "report Copy.txt", then "report Copy 2.txt" and
// so on with `suffix` "Copy". A name is taken when anything by that name is there, a dangling
// symbolic link included. A leading dot does not start an extension: ".profile Copy".
std::string copy_name(std::string_view folder, std::string_view name, std::string_view suffix);

// Each source with a final name and its destination in `folder`: that name, or a copy_name
// when the destination is the source itself.
std::vector<std::pair<std::string, std::string>> paste_items(
    const std::vector<std::string>& sources, std::string_view folder, std::string_view suffix);

}  // namespace plimbar::app
