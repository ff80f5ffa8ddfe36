#pragma once
// The part every preview plugin shares: command line, Hello, the three render operations,
// the input bytes and the hand-over of the result through the output segment. A plugin
// describes itself in a PreviewProgram and calls run_preview_plugin from main.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <plimbar/expected.hpp>
#include <plugin_protocol/runtime.hpp>
#include <plugin_protocol/shared_memory.hpp>
#include <plugin_protocol/wire.hpp>

namespace plugin_protocol {

// A failed render: the code and text of the Error reply.
struct RenderFailure {
  ErrorCode code;
  std::string message;
};
// The result bytes (an ImgContainer or UTF-8 text), or the failure.
using RenderOutcome = plimbar::expected<std::vector<std::uint8_t>, RenderFailure>;

// One RGBA bitmap, as a container of that one entry (flags 0), that the service writes into the
// output segment itself, a band of rows at a time from a small buffer: a large picture then needs
// neither a buffer of its whole size nor zeroed memory, and each byte is written once, straight
// into the segment.
struct DrawnBitmap {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t channels = 4;
  std::uint8_t bits = 32;
  // Writes rows [first, first + count) into `out`: count × width × 4 bytes of RGBA, rows without
  // gaps. Called for successive bands from the top while the request is answered, so it may
  // use what the render function could use (the input bytes among them).
  std::function<void(std::uint32_t first, std::uint32_t count, std::uint8_t* out)> draw_rows;
};

// What a render function hands over: the result bytes, or a bitmap the service draws into the
// segment. A RenderOutcome converts to it, so functions that build bytes stay as they are.
using RenderResult = std::variant<std::vector<std::uint8_t>, DrawnBitmap>;
using PreviewOutcome = plimbar::expected<RenderResult, RenderFailure>;

struct PreviewProgram {
  std::string hello_id;                   // e.g. "image"
  std::string usage;                      // e.g. "usage: rastelle <socket>"
  std::string version;                    // replaces the manifest's version placeholder
  std::vector<ManifestRecord> manifests;  // write-manifest mode, as run_plugin's
  // Input bytes (the file, mapped read-only, or the input segment's bytes) and the output
  // capacity: the size of the output segment as opened (opened before rendering).
  std::function<PreviewOutcome(std::span<const std::uint8_t> input, std::uint64_t capacity)> render;
  // Optional: a plugin that reads the file itself by path (heiclens); used instead of `render`
  // when set and the request names a file.
  std::function<PreviewOutcome(const std::string& path, std::uint64_t capacity)> render_path;
  // Optional; empty answers code 5 "render_level not supported".
  std::function<PreviewOutcome(std::uint32_t level, std::uint64_t capacity)> render_level;
  // Optional; empty answers code 5 "render_region not supported". Region of a level, in
  // that level's pixels.
  std::function<PreviewOutcome(std::uint32_t level, std::uint32_t x, std::uint32_t y,
                               std::uint32_t width, std::uint32_t height, std::uint64_t capacity)>
      render_region;
};

// Answer to every operation other than the render operations.
inline constexpr std::string_view ONLY_RENDER_TEXT =
    "this is a viewer plugin and only handles render";

// The failure of a result of `size` bytes that does not fit an output segment of `capacity`
// bytes (code 6, both sizes in the text); plugins that know their size before building the
// result answer with it rather than build something that cannot be handed over.
RenderFailure too_large_failure(std::uint64_t size, std::uint64_t capacity);

// Write-manifest mode without arguments, else serve on the socket named by argv[1]; returns
// the exit status.
int run_preview_plugin(int argc, char** argv, const PreviewProgram& program);

// The request handler run_preview_plugin serves with; for programs that drive the serve loop
// themselves (the test plugin). Keeps a copy of `program`.
std::unique_ptr<RequestHandler> make_preview_handler(const PreviewProgram& program);

// Writes `outcome` into the already opened output segment `output`: a failure becomes its
// Error; a result larger than the segment becomes Error code 6 naming both sizes (nothing is
// copied); otherwise the bytes, or the drawn bitmap's container, go to the segment's start and
// Rendered carries their count. A segment that cannot take the bytes (its file system full)
// answers code 0 "write output segment: {}" with the system's text; a bitmap whose drawing
// throws answers code 0 with the exception's text, as a failing render does.
Reply copy_to_output_segment(const SharedMemory& output, const PreviewOutcome& outcome);

}  // namespace plugin_protocol
