#pragma once
// Multi-rename: the live plan of new names from two templates, a counter, the modification
// time, a search and replace and a case rule; and the batch that renames the chosen pairs
// through the panel's store without ever replacing an entry.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plugin_host/vfs.hpp"

namespace re2 {
class RE2;
}

namespace plimbar::multirename {

enum class CaseMode : std::uint8_t { None = 0, Upper = 1, Lower = 2, TitleFirst = 3, TitleAll = 4 };

// One entry to rename, in the order the dialog received them.
struct RenameInput {
  std::string name;
  std::optional<plugin_host::VfsTime> mtime;
};

struct RenameForm {
  std::string name_template = "[N]";
  std::string ext_template = "[E]";
  std::string search;  // a regular expression; empty means no search and replace
  std::string replace;
  std::int64_t start = 1;
  std::int64_t step = 1;
  std::uint64_t digits = 1;
  CaseMode case_mode = CaseMode::None;
};

struct RenameRow {
  std::string old_name;
  std::string new_name;
  bool conflict = false;
  bool operator==(const RenameRow&) const = default;
};

// The widest counter text; a larger `digits` is cut to it.
inline constexpr std::uint64_t MAX_COUNTER_WIDTH = 65535;

// One row per input, in input order. `folder` is the final component of the panel's folder
// (empty at the root). No file-system access.
std::vector<RenameRow> multi_rename_plan(const std::vector<RenameInput>& inputs,
                                         const RenameForm& form, std::string_view folder);

// The template with its tokens replaced for one entry.
std::string expand_name_template(std::string_view templ, std::string_view stem,
                                 std::string_view ext, std::string_view folder,
                                 std::int64_t counter, std::uint64_t digits,
                                 const std::optional<plugin_host::VfsTime>& mtime);

// "\[N(\d*):(\d*)\]|\[N\]", compiled once on first use.
const re2::RE2& name_token_regex();

// Whether a new name may be given to an entry: not empty, ".", "..", and free of "/" and NUL.
bool is_usable_name(std::string_view name);

// A user's expression with the Unicode meaning of \d, \w and \s (and \D, \W, \S) spelled out
// as Unicode classes, which the matcher's own short forms lack. \b keeps its ASCII meaning.
std::string unicode_classes(std::string_view pattern);

// `replace` for one match: $n, ${n}, $name, ${name} insert a group (nothing when it is missing
// or did not take part), $$ a dollar; any other $ stays as it is.
void expand_replacement(std::string& out, std::string_view replace, const re2::RE2& re,
                        const std::vector<std::string_view>& groups);

// What the batch's end asks of the panel: list `folder` again on `side`.
struct MultiRenameDone {
  std::uint8_t side = 0;
  std::string folder;
  std::uint64_t failed = 0;  // pairs that were refused or failed
  bool operator==(const MultiRenameDone&) const = default;
};

// Renames the pairs in order, one after the other. Before each rename the target is looked up
// through the store, and a target that exists is a failure rather than replaced (some stores'
// rename would delete it); for a change of letter case only, the target counts as existing
// when the folder's listing holds its exact name (a lookup would find the entry itself on a
// case-insensitive store). Failures are logged and the batch goes on. Blocking: the caller
// runs it as one background task.
MultiRenameDone run_multi_rename(const plugin_host::VfsHandle& vfs,
                                 const std::vector<std::pair<std::string, std::string>>& pairs,
                                 std::string folder, std::uint8_t side);

}  // namespace plimbar::multirename
