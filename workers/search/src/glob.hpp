#pragma once
// File-name globs of a search: the shared name masks, compared case-sensitively, with each
// ill-formed UTF-8 subpart of a name counting as one character.
#include <string>
#include <string_view>

#include "text_scan/glob.hpp"

namespace plimbar::search {

// A set of file-name globs; a name matches when any glob matches it whole. Built with
// GlobSet::from_mask_text from a `;`-separated list (None when no piece remains or a piece is
// not a valid glob); names passed to matches() are UTF-8 text, ill-formed bytes already
// replaced by U+FFFD.
using text_scan::GlobSet;

// The text of a file name as the filters see it: ill-formed UTF-8 replaced by U+FFFD.
std::string lossy_name(std::string_view raw);

}  // namespace plimbar::search
