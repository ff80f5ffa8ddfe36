#pragma once
// Gzip-compressed drawings (SVGZ), inflated with a bound on the inflated size.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <plimbar/expected.hpp>

namespace svgleam {

// Most bytes a compressed drawing may inflate to: the allocation limit of every picture
// decoder of this system.
inline constexpr std::uint64_t INFLATE_LIMIT = 512ull << 20;

// True when `bytes` begin with the gzip signature 1F 8B.
bool is_gzip(std::span<const std::uint8_t> bytes);

// Inflates the first gzip member of `bytes`. Data that would inflate beyond `limit` bytes is
// refused before anything of that size is allocated: a first pass counts the inflated size
// in a small scratch buffer, a second one fills a buffer of exactly that size. The error
// text is zlib's own, or names the limit.
plimbar::expected<std::vector<std::uint8_t>, std::string> gunzip_bounded(
    std::span<const std::uint8_t> bytes, std::uint64_t limit = INFLATE_LIMIT);

}  // namespace svgleam
