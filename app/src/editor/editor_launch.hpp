#pragma once
// Starting the external editor for a file: the configured command line split into words, the
// file path appended as the last argument, the program started in a process group of its own
// with its standard streams on the null device. Nothing waits on the editor; a background
// reaper collects its exit so that no zombie is left behind.
#include <sys/types.h>

#include <expected>
#include <string>
#include <string_view>

namespace plimbar::editor {

struct EditorLaunchFailure {
  enum class Kind {
    Parse,  // the command line cannot be split, or names no program
    Run,    // the program could not be started
  } kind;
  // For `Run`: the system's error text, "<description> (os error N)".
  std::string error;

  bool operator==(const EditorLaunchFailure&) const = default;
};

// Whether an `editors` entry's pattern takes `mime`: "*" and "*/*" take every type; "type/*"
// every type that starts with "type/" (case as written); anything else the type itself,
// ASCII case ignored.
bool editor_pattern_matches(std::string_view pattern, std::string_view mime);

// Starts the editor and returns its process id (for tests and logs; the caller keeps no handle
// on the process).
std::expected<pid_t, EditorLaunchFailure> launch_editor(std::string_view command,
                                                        const std::string& path);

}  // namespace plimbar::editor
