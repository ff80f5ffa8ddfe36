#pragma once
// Crash reports: a panic (a failure the program's own code detects) writes
// `panic-<stamp>.log` and logs it; a fatal signal writes `crash-signal-<stamp>.log` from an
// async-signal-safe handler on an alternate stack, then lets the signal end the process.
#include <filesystem>
#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include <plimbar/expected.hpp>

namespace plimbar::runtime {

// Local time as %Y-%m-%dT%H-%M-%S.
std::string crash_time_stamp();

// Writes `<folder>/<kind>-<stamp>.log`, creating the folder first. A file of that name that
// already exists is kept and the report gets a "-1", "-2", ... suffix instead.
plimbar::expected<std::filesystem::path, std::string> write_crash_log(
    const std::filesystem::path& folder, std::string_view kind, std::string_view stamp,
    std::string_view report);

struct PanicInfo {
  std::optional<std::string> message;  // none for a payload that is not text
  std::optional<std::source_location> location;
};

std::string format_panic_report(std::string_view stamp, const PanicInfo& info,
                                std::string_view backtrace);
// Numbered frames of the calling thread's stack, names demangled where known.
std::string capture_backtrace();

using PanicHook = std::function<void(const PanicInfo&)>;
// The hook that prints the standard panic message to standard error.
void default_panic_hook(const PanicInfo& info);
// Takes the installed hook (leaving the default in its place) and installs another.
PanicHook take_panic_hook();
void set_panic_hook(PanicHook hook);

// Installs the crash-report hook in front of the hook installed now, and routes uncaught
// exceptions (std::terminate) through the panic path.
void install_panic_hook();

// Runs the panic hook and ends the process with status 101.
[[noreturn]] void panic(std::string_view message,
                        std::source_location where = std::source_location::current());

// Installs the fatal-signal handler (SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGSEGV, SIGTRAP) once
// per process; everything the handler needs is prepared here.
plimbar::expected<void, std::string> install_native_crash_handler(
    const std::filesystem::path& crash_folder);
// Restores the previous dispositions and removes the alternate stack mapped by the install.
void detach_native_crash_handler();

}  // namespace plimbar::runtime
