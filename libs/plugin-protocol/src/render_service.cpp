// The render service of preview plugins.
#include "plugin_protocol/render_service.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>
#include <variant>

#include <mimalloc.h>

#include "plugin_protocol/img_container.hpp"
#include "plugin_protocol/shared_memory.hpp"

// Every program of the project links mimalloc; a process without it (a fuzzer under the
// address sanitizer) has no arena to reserve and skips it.
#pragma weak mi_reserve_os_memory

namespace plugin_protocol {
namespace {

// Address space the allocator keeps for the plugin's large buffers. A picture's result is tens of
// MiB; outside such an arena each one is a mapping of its own, returned to the system when freed,
// so every request faults in and zeroes all its pages again. The arena's pages are touched only
// when first used and then stay with the process: the next result fills pages that are already
// there. Larger needs than this still get mappings of their own.
constexpr std::size_t RESULT_ARENA = 256u << 20;

void reserve_result_arena() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (mi_reserve_os_memory != nullptr)
      (void)mi_reserve_os_memory(RESULT_ARENA, /*commit=*/true, /*allow_large=*/false);
  });
}

// The input bytes of one render: a read-only mapping of a regular file, or bytes held in
// memory (an input segment's copy, or a file that cannot be mapped).
class InputBytes {
 public:
  InputBytes() = default;
  explicit InputBytes(std::vector<std::uint8_t> held) : held_(std::move(held)) {}
  InputBytes(const InputBytes&) = delete;
  InputBytes& operator=(const InputBytes&) = delete;
  ~InputBytes() {
    if (map_ != nullptr) ::munmap(map_, size_);
  }

  // Maps the regular file at `path` read-only. Anything else is refused: a FIFO or a device
  // could block the plugin or never end. The error is the system's text.
  static plimbar::expected<std::unique_ptr<InputBytes>, std::string> of_file(
      const std::string& path) {
    // Non-blocking, so that opening a FIFO does not wait for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return plimbar::unexpected(std::string(std::strerror(errno)));
    auto fail = [&](std::string why) {
      ::close(fd);
      return plimbar::unexpected(std::move(why));
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(std::strerror(errno));
    if (S_ISDIR(st.st_mode)) return fail(std::strerror(EISDIR));
    if (!S_ISREG(st.st_mode)) return fail("not a regular file");
    if (static_cast<std::uint64_t>(st.st_size) > std::numeric_limits<std::size_t>::max())
      return fail(std::strerror(EFBIG));
    auto in = std::make_unique<InputBytes>();
    if (st.st_size > 0) {
      const auto size = static_cast<std::size_t>(st.st_size);
      void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
      if (p == MAP_FAILED) return fail(std::strerror(errno));
      in->map_ = static_cast<std::uint8_t*>(p);
      in->size_ = size;
    }
    ::close(fd);
    return in;
  }

  std::span<const std::uint8_t> bytes() const {
    if (map_ != nullptr) return {map_, size_};
    return held_;
  }

 private:
  std::uint8_t* map_ = nullptr;
  std::size_t size_ = 0;
  std::vector<std::uint8_t> held_;
};

reply::Error error_reply(ErrorCode code, std::string message) {
  return reply::Error{code, std::move(message)};
}

reply::Error unsupported(std::string message) {
  return error_reply(ErrorCode::Unsupported, std::move(message));
}

// The failure that an exception from a plugin function becomes.
RenderFailure failure_of(std::exception_ptr thrown) {
  try {
    std::rethrow_exception(std::move(thrown));
  } catch (const std::bad_alloc&) {
    return RenderFailure{ErrorCode::Other, "out of memory"};
  } catch (const std::exception& e) {
    return RenderFailure{ErrorCode::Other, e.what()};
  }
}

// Runs a plugin function; an exception from it fails only this request.
template <class F>
PreviewOutcome guarded(F&& f) {
  try {
    return f();
  } catch (const std::exception&) {
    return plimbar::unexpected(failure_of(std::current_exception()));
  }
}

// Rows of a drawn bitmap per band: about this many bytes, so that a band stays in the core's
// own cache between being drawn and being copied into the segment.
constexpr std::size_t BAND_BYTES = 256u << 10;

// The band buffer of this thread, kept from one request to the next.
std::span<std::uint8_t> band_buffer(std::size_t size) {
  thread_local std::unique_ptr<std::uint8_t[]> buffer;
  thread_local std::size_t capacity = 0;
  if (capacity < size) {
    buffer.reset();
    buffer = std::make_unique_for_overwrite<std::uint8_t[]>(size);
    capacity = size;
  }
  return {buffer.get(), size};
}

// Draws `bitmap` band by band into the segment behind its container head. The Error when the
// drawing throws or the segment refuses a band.
plimbar::expected<void, reply::Error> write_drawn_bitmap(const SharedMemory& output,
                                                         const DrawnBitmap& bitmap) {
  const auto head = still_picture_head(bitmap.width, bitmap.height, bitmap.channels, bitmap.bits);
  if (auto w = output.write_at(0, head); !w)
    return plimbar::unexpected(error_reply(ErrorCode::Other, "write output segment: " + w.error()));
  const std::size_t row = std::size_t{bitmap.width} * 4;
  // No pixels: the head alone, which no reader takes for a picture.
  if (row == 0 || bitmap.height == 0) return {};
  const auto rows =
      static_cast<std::uint32_t>(std::clamp<std::size_t>(BAND_BYTES / row, 1, bitmap.height));
  const auto band = band_buffer(std::size_t{rows} * row);
  for (std::uint32_t first = 0; first < bitmap.height; first += rows) {
    const std::uint32_t count = std::min(rows, bitmap.height - first);
    try {
      bitmap.draw_rows(first, count, band.data());
    } catch (const std::exception&) {
      auto f = failure_of(std::current_exception());
      return plimbar::unexpected(error_reply(f.code, std::move(f.message)));
    }
    if (auto w = output.write_at(head.size() + std::uint64_t{first} * row, band.first(count * row));
        !w)
      return plimbar::unexpected(
          error_reply(ErrorCode::Other, "write output segment: " + w.error()));
  }
  return {};
}

class PreviewHandler final : public RequestHandler {
 public:
  explicit PreviewHandler(PreviewProgram program) : program_(std::move(program)) {}

  Reply handle(std::uint64_t, Op& op, const ProgressSink&) override {
    if (auto* r = std::get_if<op::Render>(&op)) return render(*r);
    if (auto* l = std::get_if<op::RenderLevel>(&op)) return render_level(*l);
    if (auto* g = std::get_if<op::RenderRegion>(&op)) return render_region(*g);
    return unsupported(std::string(ONLY_RENDER_TEXT));
  }

 private:
  Reply render(const op::Render& r) {
    const bool by_path = !r.file_path.empty() && program_.render_path;
    if (!by_path && !program_.render) return unsupported("render not supported");
    std::unique_ptr<InputBytes> input;
    if (by_path) {
      // The plugin reads the file itself.
    } else if (!r.file_path.empty()) {
      auto mapped = InputBytes::of_file(r.file_path);
      if (!mapped)
        return error_reply(ErrorCode::Other, "read " + r.file_path + ": " + mapped.error());
      input = std::move(*mapped);
    } else {
      auto seg = SharedMemory::open(r.input_segment, /*writable=*/false);
      if (!seg) return error_reply(ErrorCode::Other, "open input segment: " + seg.error());
      // Copied out so that the segment is released before rendering.
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(r.input_length, seg->size()));
      input = std::make_unique<InputBytes>(std::vector<std::uint8_t>(
          seg->bytes().begin(), seg->bytes().begin() + static_cast<std::ptrdiff_t>(n)));
    }
    auto out = open_output(r.output_segment);
    if (!out) return out.error();
    const std::uint64_t capacity = out->size();
    const PreviewOutcome outcome = guarded([&] {
      return by_path ? program_.render_path(r.file_path, capacity)
                     : program_.render(input->bytes(), capacity);
    });
    // The input stays until the result is in the segment: a drawn bitmap may draw from it.
    return copy_to_output_segment(*out, outcome);
  }

  Reply render_level(const op::RenderLevel& l) {
    if (!program_.render_level) return unsupported("render_level not supported");
    auto out = open_output(l.output_segment);
    if (!out) return out.error();
    const std::uint64_t capacity = out->size();
    return copy_to_output_segment(
        *out, guarded([&] { return program_.render_level(l.level, capacity); }));
  }

  Reply render_region(const op::RenderRegion& g) {
    if (!program_.render_region) return unsupported("render_region not supported");
    auto out = open_output(g.output_segment);
    if (!out) return out.error();
    const std::uint64_t capacity = out->size();
    return copy_to_output_segment(*out, guarded([&] {
      return program_.render_region(g.level, g.x, g.y, g.width, g.height, capacity);
    }));
  }

  static plimbar::expected<SharedMemory, reply::Error> open_output(const std::string& name) {
    auto seg = SharedMemory::open(name, /*writable=*/true);
    if (!seg)
      return plimbar::unexpected(
          error_reply(ErrorCode::Other, "open output segment: " + seg.error()));
    return std::move(*seg);
  }

  PreviewProgram program_;
};

}  // namespace

RenderFailure too_large_failure(std::uint64_t size, std::uint64_t capacity) {
  return RenderFailure{ErrorCode::TooLarge, "result of " + std::to_string(size) +
                                                " bytes is larger than the output segment of " +
                                                std::to_string(capacity) + " bytes"};
}

Reply copy_to_output_segment(const SharedMemory& output, const PreviewOutcome& outcome) {
  if (!outcome) return error_reply(outcome.error().code, outcome.error().message);
  const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&*outcome);
  const auto* bitmap = std::get_if<DrawnBitmap>(&*outcome);
  const std::uint64_t size =
      bytes != nullptr ? bytes->size()
                       : IMG_BITMAP_HEAD_SIZE + std::uint64_t{bitmap->width} * bitmap->height * 4;
  if (size > output.size()) {
    auto failure = too_large_failure(size, output.size());
    return error_reply(failure.code, std::move(failure.message));
  }
  // Through the descriptor, not the mapping: see SharedMemory::write_at.
  if (bytes != nullptr) {
    if (auto written = output.write_at(0, *bytes); !written)
      return error_reply(ErrorCode::Other, "write output segment: " + written.error());
  } else if (auto drawn = write_drawn_bitmap(output, *bitmap); !drawn) {
    return drawn.error();
  }
  return reply::Rendered{size};
}

std::unique_ptr<RequestHandler> make_preview_handler(const PreviewProgram& program) {
  reserve_result_arena();
  return std::make_unique<PreviewHandler>(program);
}

int run_preview_plugin(int argc, char** argv, const PreviewProgram& program) {
  PluginProgram plugin;
  plugin.hello_id = program.hello_id;
  plugin.usage = program.usage;
  plugin.version = program.version;
  plugin.manifests = program.manifests;
  plugin.kind = PluginKind::Preview;
  plugin.min_values = 0;
  plugin.open =
      [&program](
          PluginArguments&) -> plimbar::expected<std::unique_ptr<RequestHandler>, std::string> {
    return make_preview_handler(program);
  };
  return run_plugin(argc, argv, plugin);
}

}  // namespace plugin_protocol
