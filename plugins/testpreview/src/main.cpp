// testpreview: a preview plugin for tests. It renders what the first line of its input
// asks and misbehaves on request, so that the render service and the viewer can be tested
// against a real process.
//
// Commands (the first line of the file, words separated by spaces):
//   bitmap W H [channels=C] [bits=B]   one W × H bitmap
//   frames WxH[:DELAY] ...             an animation of these frames (one frame: flags 0)
//   levels FLAGS WxH[!] ... [channels=C] [bits=B]
//                                      a level table (FLAGS gets 4 added); a level marked
//                                      "!" fails with code 0 "level {} fails on request";
//                                      with flag 8 the levels also render in regions
//   text                               the bytes after the first line, as they are
//   error CODE MESSAGE...              an Error reply with that code and message
//   bytes N                            N bytes, byte i being i mod 251 (e.g. 41943040)
// Bitmaps, frames, levels and regions draw testpreview::pixel (testpreview/pattern.hpp).
// Words before the command that misbehave on that render request:
//   progress     a Progress message before the Response
//   foreign-id   a Response with another request id (an Error "foreign") before the real one
//   stall        never answers (sleeps two minutes, then exits)
//   exit         exits with status 3 without answering
//   overlong     answers Rendered with a length one above the output capacity, writing nothing
//   wrong-reply  answers Ok instead of Rendered
//   hello-again  sends a second Hello before the Response
// Process-wide behaviour from TESTPREVIEW_MODE:
//   never-connect   sleeps without connecting     exit-early   exits 3 before connecting
//   protocol2       says Hello with version 2     progress-first  sends Progress before Hello
//   silent          connects and never says Hello
//   foreign-id      precedes every Response with one of another id
//   stall           answers no request
// When TESTPREVIEW_LOG names a file, one line per request is appended to it:
//   "render <id> <segment> <capacity> <path>", "level <id> <segment> <capacity> <level>",
//   "region <id> <segment> <capacity> <level> <x> <y> <w> <h>", or "other <id>".
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <mimalloc.h>
#include <plugin_protocol/img_container.hpp>
#include <plugin_protocol/render_service.hpp>
#include <plugin_protocol/runtime.hpp>
#include <testpreview/pattern.hpp>

namespace pp = plugin_protocol;

namespace {

constexpr std::string_view MANIFEST = R"(id = "testpreview"
name = "Test preview"
version = "@@PLIMBAR_VERSION@@"
kind = "viewer"
exe = "testpreview"

[viewer]
extensions = ["tpv"]
mime = ["application/x-testpreview"]
)";

constexpr std::string_view HELLO_ID = "testpreview";
constexpr std::string_view MISBEHAVIOURS[] = {"progress", "foreign-id",  "stall",      "exit",
                                              "overlong", "wrong-reply", "hello-again"};

[[noreturn]] void stall() {
  std::this_thread::sleep_for(std::chrono::minutes(2));
  std::_Exit(3);
}

pp::RenderOutcome fail(pp::ErrorCode code, std::string text) {
  return plimbar::unexpected(pp::RenderFailure{code, std::move(text)});
}

std::vector<std::string> split_words(std::string_view line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ')
      ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ')
      ++i;
    if (i > start) out.emplace_back(line.substr(start, i - start));
  }
  return out;
}

std::string_view first_line(std::string_view bytes) {
  auto line = bytes.substr(0, bytes.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

bool is_misbehaviour(std::string_view word) {
  return std::find(std::begin(MISBEHAVIOURS), std::end(MISBEHAVIOURS), word) !=
         std::end(MISBEHAVIOURS);
}

std::optional<std::uint32_t> number(std::string_view text) {
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

struct Level {
  std::uint32_t width = 0, height = 0;
  bool fails = false;
};

// "WxH", "WxH:DELAY" or "WxH!".
std::optional<std::pair<Level, std::uint32_t>> size_spec(std::string_view text) {
  Level level;
  std::uint32_t delay = 0;
  if (!text.empty() && text.back() == '!') {
    level.fails = true;
    text.remove_suffix(1);
  }
  if (auto colon = text.find(':'); colon != std::string_view::npos) {
    auto d = number(text.substr(colon + 1));
    if (!d) return std::nullopt;
    delay = *d;
    text = text.substr(0, colon);
  }
  const auto x = text.find('x');
  if (x == std::string_view::npos) return std::nullopt;
  auto w = number(text.substr(0, x));
  auto h = number(text.substr(x + 1));
  if (!w || !h || *w == 0 || *h == 0) return std::nullopt;
  level.width = *w;
  level.height = *h;
  return std::pair{level, delay};
}

// The pixels of a window `width` wide at x0 of entry `index`'s picture, row by row. Every pixel
// is testpreview::pixel; a row is the pixels' column part, worked out once, with the row's own
// bits added, so that big pictures cost little more than writing their bytes. Both parts are
// kept as the four bytes of one word each, so that a pixel is one OR and one store whatever
// the byte order, and a row is written in blocks the compiler turns into vector stores.
class Pattern {
 public:
  Pattern(std::uint32_t index, std::uint32_t x0, std::uint32_t width) : columns_(width) {
    // Column part: R, the low nibble of B and A; row part: G and the high nibble of B.
    for (std::uint32_t x = 0; x < width; ++x) {
      auto px = testpreview::pixel(index, x0 + x, 0);
      px[1] = 0;
      px[2] &= 0x0F;
      columns_[x] = word(px);
    }
  }

  // Rows y0 .. y0 + rows - 1 of the window into `out`, rows without gaps.
  void draw(std::uint8_t* out, std::uint32_t y0, std::uint32_t rows) const {
    constexpr std::size_t BLOCK = 16;
    const std::size_t width = columns_.size();
    const std::uint32_t* columns = columns_.data();
    for (std::uint32_t y = 0; y < rows; ++y) {
      const auto row = testpreview::pixel(0, 0, y0 + y);
      const std::uint32_t bits = word({0, row[1], static_cast<std::uint8_t>(row[2] & 0xF0), 0});
      std::uint8_t* p = out + std::size_t{y} * width * 4;
      std::size_t x = 0;
      for (; x + BLOCK <= width; x += BLOCK) {
        std::uint32_t block[BLOCK];
        for (std::size_t i = 0; i < BLOCK; ++i)
          block[i] = columns[x + i] | bits;
        std::memcpy(p + x * 4, block, sizeof block);
      }
      for (; x < width; ++x) {
        const std::uint32_t v = columns[x] | bits;
        std::memcpy(p + x * 4, &v, sizeof v);
      }
    }
  }

 private:
  static std::uint32_t word(std::array<std::uint8_t, 4> bytes) {
    std::uint32_t w;
    std::memcpy(&w, bytes.data(), sizeof w);
    return w;
  }

  std::vector<std::uint32_t> columns_;
};

// Pixels of a width × height window at (x0, y0) of entry `index`'s picture.
std::vector<std::uint8_t> draw(std::uint32_t index, std::uint32_t x0, std::uint32_t y0,
                               std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> pixels(std::size_t{width} * height * 4);
  Pattern(index, x0, width).draw(pixels.data(), y0, height);
  return pixels;
}

// One bitmap, checked against the capacity before any pixel is drawn. The render service draws
// it a band at a time straight into the output segment.
pp::PreviewOutcome bitmap(std::uint32_t index, std::uint32_t x0, std::uint32_t y0,
                          std::uint32_t width, std::uint32_t height, std::uint8_t channels,
                          std::uint8_t bits, std::uint64_t capacity) {
  const std::uint64_t size =
      pp::IMG_BITMAP_HEAD_SIZE + std::uint64_t{width} * std::uint64_t{height} * 4;
  if (size > capacity) {
    auto f = pp::too_large_failure(size, capacity);
    return fail(f.code, f.message);
  }
  auto pattern = std::make_shared<const Pattern>(index, x0, width);
  return pp::DrawnBitmap{
      width, height, channels, bits,
      [pattern, y0](std::uint32_t first, std::uint32_t count, std::uint8_t* out) {
        pattern->draw(out, y0 + first, count);
      }};
}

// What the last render left for level and region requests.
struct Table {
  bool rendered = false;
  std::vector<Level> levels;
  bool regions = false;
  std::uint8_t channels = 4, bits = 32;
};
Table table;

// Takes "channels=C" and "bits=B" out of `words`; false on a bad value.
bool take_options(std::vector<std::string>& words, std::uint8_t& channels, std::uint8_t& bits) {
  std::vector<std::string> rest;
  for (auto& w : words) {
    for (auto [key, out] : {std::pair{std::string_view("channels="), &channels},
                            std::pair{std::string_view("bits="), &bits}})
      if (w.starts_with(key)) {
        auto v = number(std::string_view(w).substr(key.size()));
        if (!v || *v > 255) return false;
        *out = static_cast<std::uint8_t>(*v);
        w.clear();
      }
    if (!w.empty()) rest.push_back(std::move(w));
  }
  words = std::move(rest);
  return true;
}

pp::PreviewOutcome render(std::span<const std::uint8_t> input, std::uint64_t capacity) {
  const std::string_view all(reinterpret_cast<const char*>(input.data()), input.size());
  auto words = split_words(first_line(all));
  words.erase(words.begin(), std::find_if(words.begin(), words.end(), [](const std::string& w) {
                return !is_misbehaviour(w);
              }));
  if (words.empty()) return fail(pp::ErrorCode::Other, "no command");
  const std::string command = words.front();
  words.erase(words.begin());
  std::uint8_t channels = 4, bits = 32;
  if (!take_options(words, channels, bits)) return fail(pp::ErrorCode::Other, "bad option");

  if (command == "bitmap") {
    if (words.size() != 2) return fail(pp::ErrorCode::Other, "usage: bitmap W H");
    auto w = number(words[0]), h = number(words[1]);
    if (!w || !h || *w == 0 || *h == 0) return fail(pp::ErrorCode::Other, "bad size");
    table = Table{true, {}, false, channels, bits};
    return bitmap(0, 0, 0, *w, *h, channels, bits, capacity);
  }
  if (command == "frames") {
    std::vector<pp::ImgEntry> frames;
    std::uint64_t size = pp::IMG_HEADER_SIZE;
    for (const auto& word : words) {
      auto spec = size_spec(word);
      if (!spec) return fail(pp::ErrorCode::Other, "bad frame " + word);
      size += pp::IMG_ENTRY_HEAD_SIZE +
              std::uint64_t{spec->first.width} * std::uint64_t{spec->first.height} * 4;
      frames.push_back(pp::ImgEntry{spec->second, spec->first.width, spec->first.height, {}});
    }
    if (size > capacity) {
      auto f = pp::too_large_failure(size, capacity);
      return fail(f.code, f.message);
    }
    for (std::uint32_t i = 0; i < frames.size(); ++i)
      frames[i].pixels = draw(i, 0, 0, frames[i].width, frames[i].height);
    auto built =
        pp::build_frame_container(channels, bits, pp::IMG_FLAG_ANIMATION, std::move(frames));
    if (!built) return fail(pp::ErrorCode::Other, built.error());
    table = Table{true, {}, false, channels, bits};
    return pp::write_img_container(*built);
  }
  if (command == "levels") {
    if (words.empty()) return fail(pp::ErrorCode::Other, "usage: levels FLAGS WxH...");
    auto flags = number(words[0]);
    if (!flags || *flags > 255) return fail(pp::ErrorCode::Other, "bad flags");
    Table next{true, {}, (*flags & pp::IMG_FLAG_REGIONS) != 0, channels, bits};
    std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;
    for (std::size_t i = 1; i < words.size(); ++i) {
      auto spec = size_spec(words[i]);
      if (!spec) return fail(pp::ErrorCode::Other, "bad level " + words[i]);
      next.levels.push_back(spec->first);
      sizes.emplace_back(spec->first.width, spec->first.height);
    }
    table = next;
    return pp::write_img_container(
        pp::level_table(sizes, static_cast<std::uint8_t>(*flags), channels, bits));
  }
  if (command == "text") {
    const auto nl = all.find('\n');
    table = Table{true};
    if (nl == std::string_view::npos) return std::vector<std::uint8_t>{};
    return std::vector<std::uint8_t>(input.begin() + static_cast<std::ptrdiff_t>(nl + 1),
                                     input.end());
  }
  if (command == "error") {
    auto code = words.empty() ? std::nullopt : number(words[0]);
    if (!code || *code > 9) return fail(pp::ErrorCode::Other, "usage: error CODE MESSAGE");
    std::string message;
    for (std::size_t i = 1; i < words.size(); ++i)
      message += (i > 1 ? " " : "") + words[i];
    return fail(static_cast<pp::ErrorCode>(*code), message);
  }
  if (command == "bytes") {
    auto n = words.size() == 1 ? number(words[0]) : std::nullopt;
    if (!n) return fail(pp::ErrorCode::Other, "usage: bytes N");
    std::vector<std::uint8_t> out(*n);
    for (std::size_t i = 0; i < out.size(); ++i)
      out[i] = static_cast<std::uint8_t>(i % 251);
    table = Table{true};
    return out;
  }
  return fail(pp::ErrorCode::Other, "unknown command " + command);
}

// The level `level` of the last render, or why not.
plimbar::expected<Level, pp::RenderFailure> level_of(std::uint32_t level, std::string_view op) {
  if (!table.rendered)
    return plimbar::unexpected(
        pp::RenderFailure{pp::ErrorCode::Other, std::string(op) + " before render"});
  if (level >= table.levels.size())
    return plimbar::unexpected(
        pp::RenderFailure{pp::ErrorCode::NotFound, "no level " + std::to_string(level)});
  if (table.levels[level].fails)
    return plimbar::unexpected(pp::RenderFailure{
        pp::ErrorCode::Other, "level " + std::to_string(level) + " fails on request"});
  return table.levels[level];
}

pp::PreviewOutcome render_level(std::uint32_t level, std::uint64_t capacity) {
  auto l = level_of(level, "render_level");
  if (!l) return plimbar::unexpected(l.error());
  return bitmap(level, 0, 0, l->width, l->height, table.channels, table.bits, capacity);
}

pp::PreviewOutcome render_region(std::uint32_t level, std::uint32_t x, std::uint32_t y,
                                 std::uint32_t width, std::uint32_t height,
                                 std::uint64_t capacity) {
  if (table.rendered && !table.regions)
    return fail(pp::ErrorCode::Unsupported, "render_region not supported");
  auto l = level_of(level, "render_region");
  if (!l) return plimbar::unexpected(l.error());
  if (width == 0 || height == 0) return fail(pp::ErrorCode::Other, "empty region");
  if (std::uint64_t{x} + width > l->width || std::uint64_t{y} + height > l->height)
    return fail(pp::ErrorCode::Other, "region outside level " + std::to_string(level));
  return bitmap(level, x, y, width, height, table.channels, table.bits, capacity);
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

void log_request(std::uint64_t id, const pp::Op& op) {
  const std::string path = env("TESTPREVIEW_LOG");
  if (path.empty()) return;
  std::string line;
  if (auto* r = std::get_if<pp::op::Render>(&op))
    line = "render " + std::to_string(id) + " " + r->output_segment + " " +
           std::to_string(r->output_capacity) + " " + r->file_path;
  else if (auto* l = std::get_if<pp::op::RenderLevel>(&op))
    line = "level " + std::to_string(id) + " " + l->output_segment + " " +
           std::to_string(l->output_capacity) + " " + std::to_string(l->level);
  else if (auto* g = std::get_if<pp::op::RenderRegion>(&op))
    line = "region " + std::to_string(id) + " " + g->output_segment + " " +
           std::to_string(g->output_capacity) + " " + std::to_string(g->level) + " " +
           std::to_string(g->x) + " " + std::to_string(g->y) + " " + std::to_string(g->width) +
           " " + std::to_string(g->height);
  else
    line = "other " + std::to_string(id);
  line.push_back('\n');
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

// The misbehaviour words at the start of a render request's file, read without the service.
std::vector<std::string> misbehaviours_of(const pp::Op& op) {
  auto* r = std::get_if<pp::op::Render>(&op);
  if (r == nullptr || r->file_path.empty()) return {};
  const int fd = ::open(r->file_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {};
  struct stat st {};
  char buf[4096];
  const ssize_t n = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? ::read(fd, buf, sizeof buf) : -1;
  ::close(fd);
  if (n <= 0) return {};
  auto words = split_words(first_line(std::string_view(buf, static_cast<std::size_t>(n))));
  std::vector<std::string> out;
  for (auto& w : words) {
    if (!is_misbehaviour(w)) break;
    out.push_back(w);
  }
  return out;
}

// The render service's handler with the requested faults in front of it.
class Misbehaving final : public pp::RequestHandler {
 public:
  Misbehaving(std::unique_ptr<pp::RequestHandler> inner, std::string mode)
      : inner_(std::move(inner)), mode_(std::move(mode)) {}

  pp::Reply handle(std::uint64_t id, pp::Op& op, const pp::ProgressSink& sink) override {
    log_request(id, op);
    auto faults = misbehaviours_of(op);
    if (mode_ == "foreign-id") faults.push_back("foreign-id");
    if (mode_ == "stall") faults.push_back("stall");
    for (const auto& f : faults) {
      if (f == "stall") stall();
      if (f == "exit") std::_Exit(3);
      if (f == "progress") pp::send_progress(sink, 1, "rendering");
      if (f == "foreign-id")
        (void)pp::write_message(
            sink.fd, pp::Response{id + 1000, pp::reply::Error{pp::ErrorCode::Other, "foreign"}});
      if (f == "wrong-reply") return pp::reply::Ok{};
      if (f == "hello-again")
        (void)pp::write_message(sink.fd, pp::Hello{pp::PROTOCOL_VERSION, std::string(HELLO_ID)});
      if (f == "overlong") {
        std::uint64_t capacity = 0;
        std::visit(
            [&](const auto& o) {
              if constexpr (requires { o.output_capacity; }) capacity = o.output_capacity;
            },
            op);
        return pp::reply::Rendered{capacity + 1};
      }
    }
    return inner_->handle(id, op, sink);
  }

 private:
  std::unique_ptr<pp::RequestHandler> inner_;
  std::string mode_;
};

pp::PreviewProgram program() {
  pp::PreviewProgram p;
  p.hello_id = std::string(HELLO_ID);
  p.usage = "usage: testpreview <socket>";
  p.version = PLIMBAR_PLUGIN_VERSION;
  p.manifests = {pp::ManifestRecord{"", MANIFEST}};
  p.render = render;
  p.render_level = render_level;
  p.render_region = render_region;
  return p;
}

// Start-ups that break the handshake: connect by hand, then serve as usual.
int faulty_start(const char* socket, const std::string& mode,
                 std::unique_ptr<pp::RequestHandler> handler) {
  auto fd = pp::connect_host(socket);
  if (!fd) return 101;
  (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (mode == "silent") stall();
  if (mode == "progress-first") (void)pp::write_message(*fd, pp::Progress{0, 0, "early"});
  const std::uint32_t version = mode == "protocol2" ? 2 : pp::PROTOCOL_VERSION;
  if (!pp::write_message(*fd, pp::Hello{version, std::string(HELLO_ID)})) return 101;
  return pp::serve_connection(*fd, *handler) ? 0 : 101;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  // Results of tens of MiB are fresh memory on every request: large pages make touching them
  // cheap, so that timings of the viewer's side are not buried under this fixture's faults.
  mi_option_enable(mi_option_large_os_pages);
  const std::string mode = env("TESTPREVIEW_MODE");
  const pp::PreviewProgram preview = program();
  if (argc > 1 && mode == "never-connect") {
    (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
    stall();
  }
  if (argc > 1 && mode == "exit-early") return 3;
  auto wrapped = [&]() -> std::unique_ptr<pp::RequestHandler> {
    return std::make_unique<Misbehaving>(pp::make_preview_handler(preview), mode);
  };
  if (argc > 1 && (mode == "protocol2" || mode == "progress-first" || mode == "silent"))
    return faulty_start(argv[1], mode, wrapped());
  // The ordinary start-up of a preview plugin, with the faulty handler.
  pp::PluginProgram plugin;
  plugin.hello_id = preview.hello_id;
  plugin.usage = preview.usage;
  plugin.version = preview.version;
  plugin.manifests = preview.manifests;
  plugin.kind = pp::PluginKind::Preview;
  plugin.min_values = 0;
  plugin.open = [&](pp::PluginArguments&)
      -> plimbar::expected<std::unique_ptr<pp::RequestHandler>, std::string> { return wrapped(); };
  return pp::run_plugin(argc, argv, plugin);
}
