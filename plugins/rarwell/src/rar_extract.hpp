#pragma once
// Member contents through libarchive, over the volume files that the index found.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include <plimbar/expected.hpp>
#include <plugin_protocol/wire.hpp>

#include "rar_index.hpp"

namespace rarwell {

// Receives the member's bytes in order; returning false stops the read early (not an error).
using ChunkSink = std::function<bool(std::span<const std::uint8_t>)>;

// Size of the pieces handed to the sink.
inline constexpr std::size_t EXTRACT_CHUNK = 262'144;

// Decompresses member `key` of the archive made of `volumes` and hands its bytes to `sink`.
// Failures carry the reply texts ("open: …", "read header: …", "skip: …", "extract: …",
// "entry not found in archive: …"). A member that ends short of its indexed size fails, as
// does one with encrypted data (no password is ever supplied). A hard link reads as its
// target when `follow_links`.
plimbar::expected<void, plugin_protocol::reply::Error> extract_member(
    const std::vector<std::string>& volumes, const std::string& key, const IndexEntry& entry,
    const ChunkSink& sink, bool follow_links = true);

}  // namespace rarwell
