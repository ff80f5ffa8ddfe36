#pragma once
// What isowell keeps between requests: the image's path and the error found at start-up.
#include <cstdint>
#include <optional>
#include <string>

namespace isowell {

// Largest Bytes reply: one protocol message holds at most 64 MiB, and the reply needs a
// little room around the data.
inline constexpr std::uint64_t MAX_REPLY_BYTES = 64ull * 1024 * 1024 - 64 * 1024;

struct IsoState {
  std::string image_path;
  std::optional<std::string> load_error;  // found at start-up, kept for the process's life
};

// Checks that the image opens and parses, and releases it again.
IsoState load_image(std::string image_path);

}  // namespace isowell
