#pragma once

#include <chrono>

#include "records.hpp"
#include "request.hpp"

namespace plimbar::search {

// The clock that paces checkpoints; tests hand in their own.
using SearchClock = std::chrono::steady_clock::time_point (*)();

// One search: builds the filters, walks the tree and writes every record, ending with `done`.
// Everything happens on the calling thread, one file after another, so records come in walk
// order and a file's checkpoint always comes before its hit or failed record.
void run_search(const SearchManifest& manifest, RecordWriter& out,
                SearchClock now = &std::chrono::steady_clock::now);

}  // namespace plimbar::search
