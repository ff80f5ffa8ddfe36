#pragma once
// The MIME type of a file from its content first and its name second. A signature table names
// the format from the leading bytes; a correction step then handles what leading bytes alone
// cannot tell (compressed tar archives, compressed SVG, Mach-O, BMP, SVG text, plain text).
// Nothing here fails: the worst answer is "application/octet-stream".
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace plimbar::editor {

inline constexpr std::size_t kSniffWindow = 36'870;
inline constexpr std::size_t kCorrectionWindow = 8'192;

// The type the signature table gives for `bytes` (at most the sniff window is looked at), or
// nothing when no signature matches.
std::optional<std::string> sniff_mime(std::span<const unsigned char> bytes);

// Maps the few sniffed names that differ from the names plugin manifests use.
std::string normalize_sniffed_mime(std::string_view mime);

// Corrects a sniffed (already mapped) type with the head of the file and its name.
std::string guess_mime(std::string_view sniffed, std::span<const unsigned char> head,
                       const std::optional<std::string>& name);

// The type of a local file. Only regular files are read; a FIFO, a device or a socket is never
// opened for reading in a way that could block. Blocking: run it on the blocking pool.
std::string detect_mime(const std::string& path);

// The type of bytes already in memory (the leading part of a file) with the file's name.
std::string detect_mime_from_bytes(std::span<const unsigned char> bytes,
                                   const std::optional<std::string>& name);

}  // namespace plimbar::editor
