#pragma once
// What rarwell keeps between requests: the index built at start-up (volumes, members, the
// listing error if any).
#include <cstdint>

#include "rar_index.hpp"

namespace rarwell {

// Largest Bytes reply: one protocol message holds at most 64 MiB, and the reply needs a
// little room around the data.
inline constexpr std::uint64_t MAX_REPLY_BYTES = 64ull * 1024 * 1024 - 64 * 1024;

}  // namespace rarwell
