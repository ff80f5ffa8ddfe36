#pragma once
// Small decisions of program start-up that need no window.
#include <string_view>

namespace plimbar::app {

// Whether a "TracerPid:" line of a /proc/<pid>/status text names a tracer: the first such line
// decides, its value trimmed and compared with "0". No such line: no debugger.
bool debugger_attached_in(std::string_view status_text);
// The same for this process; an unreadable status file means no debugger.
bool debugger_attached();

}  // namespace plimbar::app
