#pragma once
// Symbol demangling: legacy Rust, then Rust v0, then the Itanium C++ scheme.

#include <optional>
#include <string>
#include <string_view>

namespace exelens {

// Longest demangled text collected; a name whose demangled form grows past it has none.
inline constexpr std::size_t DEMANGLED_LIMIT = 64 * 1024;

// The demangled form of `name`, or nothing when no scheme turns it into a different text.
std::optional<std::string> demangle(std::string_view name);

}  // namespace exelens
