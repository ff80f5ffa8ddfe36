#pragma once
// The viewer's bytes: a local file mapped read-only, shared by reference between the state,
// its tasks and the widgets.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>

#include "ui_widgets/byte_view.hpp"

namespace plimbar::viewer {

using ui_widgets::SharedBytes;

// The opened byte source: a local file, or a file streamed from a store plugin into a data file;
// both are mapped read-only. Immutable once built.
struct ViewerSource {
  std::string path;  // the local file that is mapped; preview plugins are given this path
  std::string display_name;
  std::string status;  // "local", or "via <plugin> (streaming)"
  std::optional<std::string> renderer_exe;
  SharedBytes bytes;
};

// The byte view of a local file: empty for a file of length 0 (or a FIFO, socket or device that
// reports no length), else a read-only shared mapping of the whole file. The error is the
// system's text of the step that failed, with its number: "No such file or directory (os error
// 2)". Never blocks: a FIFO without a writer opens at once. A file that another program
// truncates while it is mapped reads as zeros past its new end instead of ending the process.
std::expected<SharedBytes, std::string> map_local_file(const std::string& path);

// Installs the handler that turns a read past the end of a truncated mapped file into zeros.
// map_local_file calls it; idempotent.
void install_mapping_fault_guard();

// How many faults the guard has mended since start (tests).
unsigned long mapping_faults_mended();

// The guard's table of mappings, which map_local_file fills and empties: adds the mapping of
// `length` bytes at `base` (false when the table is full and the mapping goes unguarded), drops
// the mapping at `base`, and the length of the guarded mapping that holds `addr`, read as the
// fault handler reads it.
bool register_mapping(void* base, std::size_t length);
void unregister_mapping(void* base);
std::optional<std::size_t> guarded_length(const void* addr);

}  // namespace plimbar::viewer
