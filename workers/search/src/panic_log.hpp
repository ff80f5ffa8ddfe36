#pragma once

#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

namespace plimbar::search {

// What the panic hook keeps of the last panic on a thread.
struct PanicSnapshot {
  std::string message;
  std::string location;
  std::string backtrace;
};

// What a panic hook is told.
struct PanicInfo {
  std::string_view message;
  std::string_view location;
};

using PanicHook = std::function<void(const PanicInfo&)>;

// Thrown by `panic`: the hook has already run when it propagates.
struct PanicError {
  std::string message;
};

// Reports a defect: runs the installed hook, then unwinds to the nearest protection.
[[noreturn]] void panic(std::string message,
                        std::source_location where = std::source_location::current());

// Runs the hook for a failure that did not come through `panic` (a foreign exception).
void report_panic(std::string_view message, std::string_view location);

// Installs the hook that stores a snapshot per thread and then hands the panic on to the hook it
// replaced (at first, the report on standard error).
void install_panic_hook();

// Takes the calling thread's snapshot out of its slot.
std::optional<PanicSnapshot> take_panic_snapshot();

enum class Protected { Report, Skip, Panicked };

// Runs one file's test; a panic or any other exception becomes Panicked, with a snapshot left in
// the calling thread's slot.
Protected protected_test(const std::function<bool()>& test);

// Appends one entry to the search log; every failure is ignored.
void log_panic(const std::string& log_path, std::string_view file_path,
               const std::optional<PanicSnapshot>& snapshot);

// `YYYY-MM-DDTHH:MM:SSZ` for seconds since the epoch (negative counts as 0).
std::string utc_timestamp(long long seconds);

}  // namespace plimbar::search
