#pragma once
// The viewer process: the standard-input watchdog, the command line, the settings, the display
// check and the window.
#include <optional>
#include <string>

namespace plimbar::viewer {

// Reads standard input until it ends or fails, then ends the process with status 0.
[[noreturn]] void stdin_watchdog();

// Whether a window system is reachable, checked before the toolkit starts (the toolkit aborts
// the process when it cannot connect). None when one is; else the reason.
std::optional<std::string> display_problem();

int viewer_main(int argc, char** argv);

}  // namespace plimbar::viewer
