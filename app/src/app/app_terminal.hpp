#pragma once
// Opening a terminal in a folder: the configured program, then $TERMINAL, then the desktop's
// usual terminals, then a fixed list; the first that starts wins.
#include <optional>
#include <string>
#include <vector>

#include "app/layer_names.hpp"

namespace plimbar::app {

struct TerminalCandidate {
  std::string program;
  // How a failure to start this one is reported; empty: go on with the next candidate.
  enum class Failure { Next, Configured, FromEnvironment } failure = Failure::Next;
};

// The programs to try, in order, from the `terminal_command` setting and the values of
// TERMINAL and DESKTOP_SESSION (none when unset).
std::vector<TerminalCandidate> terminal_candidates(
    const std::string& terminal_command, const std::optional<std::string>& terminal_env,
    const std::optional<std::string>& desktop_session);

// Starts the first candidate that starts, in `folder`, with no arguments and the standard
// streams on the null device; nothing waits for it. A bare program name is looked up in PATH
// as `runtime::find_in_path` looks (never in the current folder). Returns the message to show
// when none started; when `folder` itself cannot be entered, the message names the program
// that would have started and gives the folder's error.
std::optional<std::string> open_terminal(const std::vector<TerminalCandidate>& candidates,
                                         const std::string& folder);

}  // namespace plimbar::app
