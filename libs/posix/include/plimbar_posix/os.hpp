#pragma once
// Small operating-system helpers shared by the program, its plugins and workers.
#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <plimbar/os_error.hpp>

namespace plimbar::posix {

// Writes all of `data`, retrying interrupted and short writes. Returns 0 or the errno value.
int write_all(int fd, std::span<const std::byte> data);
int write_all(int fd, std::string_view data);

// The process umask, read from /proc/self/status without changing it (umask(2) would change
// it for every thread for a moment). 022 when the kernel does not say.
mode_t process_umask();

// Percent-encodes every byte except ASCII letters, digits, "-", "_", ".", "~" and, when
// `keep_slash`, "/". Escapes use upper-case hexadecimal.
std::string percent_encode(std::string_view text, bool keep_slash = true);
// The bytes behind a percent-encoded text; nullopt for a "%" not followed by two hex digits.
std::optional<std::string> percent_decode(std::string_view text);

}  // namespace plimbar::posix
