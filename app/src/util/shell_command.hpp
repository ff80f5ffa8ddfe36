#pragma once
// The shell line's two halves below the window: running one command line through /bin/sh in a
// folder with its output collected, and quoting a path so that the shell takes it as one word.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace plimbar::util {

// Output kept of one command: standard output and standard error together.
inline constexpr std::size_t SHELL_OUTPUT_CAP = std::size_t{16} << 20;

// Runs `line` as `/bin/sh -c line` in `folder` and waits for it. The result is what the
// command printed (standard output, then standard error, as UTF-8 with invalid bytes replaced),
// followed by an "(exit …)" line when it failed and by a note when output beyond `cap` was
// dropped; none when there is nothing to show. A shell that cannot start (the folder is gone)
// gives "failed to run: " and the system's error text. Blocking: run it on the pool.
std::optional<std::string> run_shell_command(const std::string& line, const std::string& folder,
                                             std::size_t cap = SHELL_OUTPUT_CAP);

// `text` as one shell word: unchanged when it is made only of letters, digits and
// "_@+:,./-"; "''" when empty; otherwise in single quotes, a quote inside written '\''.
std::string shell_quote(std::string_view text);

}  // namespace plimbar::util
