#pragma once

#include "records.hpp"
#include "request.hpp"

namespace plimbar::search {

// One search: builds the filters, walks the tree and writes every record, ending with `done`.
void run_search(const SearchManifest& manifest, RecordWriter& out);

}  // namespace plimbar::search
