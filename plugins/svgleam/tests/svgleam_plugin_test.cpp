// svgleam as the viewer runs it: the real program under the test host, rendering into real
// output segments, checked against rsvg-convert's rendering of the same drawing. Fonts come
// from a private fontconfig configuration (FONTCONFIG_FILE) made by each test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "plugin_protocol/img_container.hpp"
#include "plugin_protocol/render_service.hpp"
#include "plugin_testhost/test_host.hpp"
#include "testkit/testkit.hpp"

namespace pp = plugin_protocol;
namespace fs = std::filesystem;
using plugin_testhost::TestHost;

namespace {

constexpr std::uint64_t MIB32 = 33'554'432;
// Fonts of the private configurations: Debian's DejaVu, which fontconfig-config pulls in.
constexpr const char* DEJAVU_DIR = "/usr/share/fonts/truetype/dejavu";

// Shapes with gradients, partial transparency, strokes and an opacity group; no text, so
// that the rendering does not depend on the fonts each side finds.
constexpr const char* DRAWING =
    R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="{}" height="{}" viewBox="0 0 240 160">
  <defs>
    <linearGradient id="g" x1="0" y1="0" x2="1" y2="1">
      <stop offset="0" stop-color="#ff0000"/><stop offset="1" stop-color="#0000ff" stop-opacity="0.3"/>
    </linearGradient>
    <radialGradient id="r"><stop offset="0" stop-color="#fff"/><stop offset="1" stop-color="#0a0" stop-opacity="0"/></radialGradient>
  </defs>
  <rect x="10" y="10" width="150" height="100" rx="12" fill="url(#g)"/>
  <circle cx="160" cy="90" r="60" fill="#00c0ff" fill-opacity="0.45" stroke="#222" stroke-width="3"/>
  <ellipse cx="70" cy="120" rx="55" ry="25" fill="url(#r)"/>
  <g opacity="0.6"><path d="M 200 10 L 235 60 L 165 60 Z" fill="#ffaa00"/></g>
  <polyline points="5,155 60,130 120,155 180,128 235,150" fill="none" stroke="#800080" stroke-width="5" stroke-opacity="0.7"/>
</svg>
)svg";

struct Picture {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
};

int run(const std::string& command) {
  return std::system(command.c_str());
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::uint8_t> gzip_bytes(const std::string& text) {
  uLongf size = compressBound(text.size()) + 64;
  std::vector<std::uint8_t> out(size);
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A gzip member that inflates to `mib` MiB of zero bytes, made without compressing them all:
// after a full flush every further MiB of zeros compresses to the same bytes, so those are
// repeated, then closed with an empty final block and the real CRC and length.
std::vector<std::uint8_t> gzip_bomb(unsigned mib) {
  const std::vector<std::uint8_t> zeros(1 << 20, 0);
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  auto chunk = [&] {
    std::vector<std::uint8_t> out(deflateBound(&z, zeros.size()) + 64);
    z.next_in = const_cast<Bytef*>(zeros.data());
    z.avail_in = static_cast<uInt>(zeros.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FULL_FLUSH);
    out.resize(out.size() - z.avail_out);
    return out;
  };
  std::vector<std::uint8_t> bomb = chunk();  // header and the first MiB
  const auto repeat = chunk();
  if (chunk() != repeat) throw std::runtime_error("full-flush blocks differ");
  deflateEnd(&z);
  for (unsigned i = 1; i < mib; ++i)
    bomb.insert(bomb.end(), repeat.begin(), repeat.end());
  bomb.push_back(0x03);  // final fixed-Huffman block holding only its end code
  bomb.push_back(0x00);
  const uLong one = crc32(0, zeros.data(), static_cast<uInt>(zeros.size()));
  uLong crc = one;
  for (unsigned i = 1; i < mib; ++i)
    crc = crc32_combine(crc, one, static_cast<z_off_t>(zeros.size()));
  const std::uint64_t total = std::uint64_t{mib} << 20;
  for (std::uint32_t v : {static_cast<std::uint32_t>(crc), static_cast<std::uint32_t>(total)})
    for (int i = 0; i < 4; ++i)
      bomb.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return bomb;
}

std::string base64(const std::vector<std::uint8_t>& bytes) {
  static constexpr char digits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::uint32_t n = bytes[i] << 16 | (i + 1 < bytes.size() ? bytes[i + 1] << 8 : 0) |
                            (i + 2 < bytes.size() ? bytes[i + 2] : 0);
    out += digits[n >> 18];
    out += digits[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? digits[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? digits[n & 63] : '=';
  }
  return out;
}

// A PNG of a few kilobytes that declares side × side one-bit grey pixels, all zero.
std::vector<std::uint8_t> png_bomb(std::uint32_t side) {
  auto be32 = [](std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 3; i >= 0; --i)
      out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  auto chunk = [&](std::vector<std::uint8_t>& out, const char* type,
                   const std::vector<std::uint8_t>& data) {
    be32(out, static_cast<std::uint32_t>(data.size()));
    std::vector<std::uint8_t> body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    out.insert(out.end(), body.begin(), body.end());
    be32(out, static_cast<std::uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))));
  };
  std::vector<std::uint8_t> ihdr;
  be32(ihdr, side);
  be32(ihdr, side);
  ihdr.insert(ihdr.end(), {1, 0, 0, 0, 0});  // 1 bit, grey
  const std::vector<std::uint8_t> row(1 + (side + 7) / 8, 0);
  z_stream z{};
  deflateInit(&z, 1);
  std::vector<std::uint8_t> idat(deflateBound(&z, row.size() * side));
  z.next_out = idat.data();
  z.avail_out = static_cast<uInt>(idat.size());
  for (std::uint32_t y = 0; y < side; ++y) {
    z.next_in = const_cast<Bytef*>(row.data());
    z.avail_in = static_cast<uInt>(row.size());
    deflate(&z, y + 1 == side ? Z_FINISH : Z_NO_FLUSH);
  }
  idat.resize(z.total_out);
  deflateEnd(&z);
  std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  chunk(png, "IHDR", ihdr);
  chunk(png, "IDAT", idat);
  chunk(png, "IEND", {});
  return png;
}

// Peak resident size of a process in KiB, from /proc.
long vm_hwm_kib(pid_t pid) {
  std::istringstream status(read_text(fmt::format("/proc/{}/status", pid)));
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return -1;
}

class Svgleam : public ::testing::Test {
 protected:
  void SetUp() override { use_fonts({DEJAVU_DIR}, "DejaVu Serif"); }

  // A private fontconfig configuration: these font folders only, and `serif` preferring
  // `serif_family`. Read by the plugin (and rsvg-convert) started after this call.
  void use_fonts(const std::vector<std::string>& folders, const std::string& serif_family) {
    std::string conf = "<?xml version=\"1.0\"?>\n<fontconfig>\n";
    for (const auto& f : folders)
      conf += "  <dir>" + f + "</dir>\n";
    conf += "  <cachedir>" + (dir_ / "fc-cache").string() + "</cachedir>\n";
    conf += "  <alias><family>serif</family><prefer><family>" + serif_family +
            "</family></prefer></alias>\n</fontconfig>\n";
    const auto path = dir_ / fmt::format("fonts-{}.conf", conf_counter_++);
    write_text(path, conf);
    env_.set("FONTCONFIG_FILE", path.string());
  }

  fs::path file(const std::string& name, const std::string& contents) {
    const auto path = dir_ / name;
    write_text(path, contents);
    return path;
  }
  fs::path file(const std::string& name, const std::vector<std::uint8_t>& contents) {
    return file(name, std::string(contents.begin(), contents.end()));
  }

  static TestHost start() {
    auto host = TestHost::start(SVGLEAM_EXE, {});
    if (!host) throw std::runtime_error(host.error());
    return std::move(*host);
  }

  static TestHost::Rendering render(TestHost& host, const fs::path& path,
                                    std::uint64_t capacity = MIB32) {
    auto r = host.render(pp::op::Render{"", 0, "", 0, path.string()}, capacity);
    if (!r) throw std::runtime_error(r.error());
    return std::move(*r);
  }

  // The one bitmap of a rendering, after checking the container's fixed fields.
  static Picture picture(const TestHost::Rendering& r) {
    EXPECT_TRUE(std::holds_alternative<pp::reply::Rendered>(r.reply))
        << plugin_testhost::error_of(r.reply).message;
    auto c = pp::read_img_container(r.bytes);
    if (!c) throw std::runtime_error("not a container");
    EXPECT_EQ(c->flags, 0);
    EXPECT_EQ(c->channels, 4);
    EXPECT_EQ(c->bits, 32);
    if (c->entries.size() != 1) throw std::runtime_error("not one bitmap");
    EXPECT_EQ(c->width, c->entries[0].width);
    EXPECT_EQ(c->height, c->entries[0].height);
    EXPECT_EQ(c->entries[0].value, 0u);
    return Picture{c->entries[0].width, c->entries[0].height, std::move(c->entries[0].pixels)};
  }

  // rsvg-convert's rendering of `svg` at width × height, as straight RGBA bytes
  // (ImageMagick reads its PNG back).
  Picture reference(const fs::path& svg, std::uint32_t width, std::uint32_t height) {
    const auto png = dir_ / "reference.png";
    const auto raw = dir_ / "reference.rgba";
    EXPECT_EQ(run(fmt::format("rsvg-convert -w {} -h {} -o '{}' '{}'", width, height, png.string(),
                              svg.string())),
              0);
    EXPECT_EQ(run(fmt::format("convert '{}' -depth 8 'rgba:{}'", png.string(), raw.string())), 0);
    const auto bytes = read_text(raw);
    return Picture{width, height, std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
  }

  static int max_difference(const Picture& a, const Picture& b) {
    if (a.width != b.width || a.height != b.height || a.rgba.size() != b.rgba.size()) return 256;
    int worst = 0;
    for (std::size_t i = 0; i < a.rgba.size(); ++i)
      worst = std::max(worst, std::abs(int(a.rgba[i]) - int(b.rgba[i])));
    return worst;
  }

  static bool all_transparent(const Picture& p) {
    for (std::size_t i = 3; i < p.rgba.size(); i += 4)
      if (p.rgba[i] != 0) return false;
    return true;
  }

  // Text in `family`, rendered; the pixels show which face was used.
  Picture text_in(TestHost& host, const std::string& family) {
    const auto path =
        file("text.svg", fmt::format(
                             R"(<svg xmlns="http://www.w3.org/2000/svg" width="360" height="60">
  <text x="4" y="42" font-size="32" font-family="{}" fill="#000">Wiggly {{[0O]}} 1lI</text>
</svg>)",
                             family));
    return picture(render(host, path));
  }

  testkit::TempDir tmp_{"plimbar-svgleam"};
  const fs::path dir_ = tmp_.path();
  testkit::ScopedEnv env_;  // FONTCONFIG_FILE, put back afterwards
  int conf_counter_ = 0;
};

TEST_F(Svgleam, SaysHelloAndServesNoLevelsOrRegions) {
  auto host = start();
  EXPECT_EQ(host.hello().id, "svg");
  auto level = host.render(pp::op::RenderLevel{0, "", 0});
  ASSERT_TRUE(level);
  EXPECT_EQ(plugin_testhost::error_of(level->reply),
            (pp::reply::Error{pp::ErrorCode::Unsupported, "render_level not supported"}));
  auto region = host.render(pp::op::RenderRegion{0, 0, 0, 1, 1, "", 0});
  ASSERT_TRUE(region);
  EXPECT_EQ(plugin_testhost::error_of(region->reply),
            (pp::reply::Error{pp::ErrorCode::Unsupported, "render_region not supported"}));
}

// Straight RGBA: the same bytes rsvg-convert's PNG holds, translucent edges included.
// Tolerance 0: both sides run the same librsvg and cairo and divide alpha out the same way.
TEST_F(Svgleam, PixelsMatchRsvgConvertAsStraightRgba) {
  auto host = start();
  const auto svg = file("drawing.svg", fmt::format(DRAWING, 240, 160));
  const auto got = picture(render(host, svg));
  ASSERT_EQ(got.width, 240u);
  ASSERT_EQ(got.height, 160u);
  EXPECT_EQ(max_difference(got, reference(svg, 240, 160)), 0);
  // A half-transparent pixel keeps its full colour (premultiplied it would be darker).
  const std::uint8_t* centre = &got.rgba[(std::size_t{90} * 240 + 200) * 4];
  EXPECT_EQ(centre[3], 115);  // 0.45 × 255
  EXPECT_EQ(centre[0], 0x00);
  EXPECT_NEAR(centre[1], 0xC0, 1);  // 8-bit premultiplied storage loses a little
  EXPECT_NEAR(centre[2], 0xFF, 1);

  // The same drawing gzip-compressed renders the same bitmap.
  const auto svgz = file("drawing.svgz", gzip_bytes(read_text(svg)));
  const auto packed = picture(render(host, svgz));
  EXPECT_EQ(packed.rgba, got.rgba);
  EXPECT_EQ(host.close_and_wait(), 0) << host.stderr_text();
}

TEST_F(Svgleam, BitmapSizesFollowTheDrawingAndTheSegment) {
  struct Case {
    std::string attributes;
    std::uint64_t capacity;
    std::uint32_t width, height;
  } cases[] = {
      {R"(width="100.9" height="50.2")", MIB32, 100, 50},
      {R"(width="0.5" height="0.5")", MIB32, 1, 1},
      {R"(width="8192" height="1024")", MIB32, 4096, 512},
      {R"(width="5000" height="3")", MIB32, 4096, 2},
      {R"(width="4097" height="1")", MIB32, 4096, 1},
      {R"(width="2in" height="1in")", MIB32, 192, 96},
      {R"(width="10mm" height="6pt")", MIB32, 37, 8},
      {R"(viewBox="0 0 300 150")", MIB32, 300, 150},
      {R"(width="600" viewBox="0 0 300 150")", MIB32, 600, 300},
      {R"(width="100%" height="50%")", MIB32, 100, 100},
      {"", MIB32, 100, 100},
      // The cap makes 4096 × 4096, the 32 MiB segment 2896 × 2896; a segment of 31 + 64 MiB
      // takes the whole bitmap. A drawing declaring 100000² renders like any other.
      {R"(width="4096" height="4096")", MIB32, 2896, 2896},
      {R"(width="4096" height="4096")", 31 + 4ull * 4096 * 4096, 4096, 4096},
      {R"(width="100000" height="100000")", MIB32, 2896, 2896},
      {R"(width="1000" height="1000")", 31 + 4 * 100 * 100, 100, 100},
  };
  auto host = start();
  for (const auto& c : cases) {
    const auto svg =
        file("size.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\" " + c.attributes +
                             "><rect width=\"100%\" height=\"100%\" fill=\"#123\"/></svg>");
    const auto got = picture(render(host, svg, c.capacity));
    EXPECT_EQ(got.width, c.width) << c.attributes;
    EXPECT_EQ(got.height, c.height) << c.attributes;
    EXPECT_EQ(got.rgba.size(), std::size_t{c.width} * c.height * 4);
  }
}

// A drawing scaled to the cap or to the segment fills the bitmap like rsvg-convert's
// rendering at that size. Tolerance ±1: the two scale by the same factors in different
// floating-point steps.
TEST_F(Svgleam, ScaledDrawingsMatchRsvgConvertAtTheirSize) {
  auto host = start();
  struct Case {
    std::uint32_t w, h, want_w, want_h;
  } cases[] = {{8192, 1024, 4096, 512}, {4096, 4096, 2896, 2896}};
  for (const auto& c : cases) {
    const auto svg = file("scaled.svg", fmt::format(DRAWING, c.w, c.h));
    const auto got = picture(render(host, svg));
    ASSERT_EQ(got.width, c.want_w);
    ASSERT_EQ(got.height, c.want_h);
    EXPECT_LE(max_difference(got, reference(svg, c.want_w, c.want_h)), 1) << c.w;
  }
}

TEST_F(Svgleam, MonospaceTextUsesTheBuiltInFont) {
  auto host = start();
  const auto mono = text_in(host, "monospace");
  const auto builtin = text_in(host, "JetBrainsMono NFM");
  EXPECT_FALSE(all_transparent(builtin));
  EXPECT_EQ(mono.rgba, builtin.rgba);
  // The system has another monospace family, which generic monospace does not pick.
  EXPECT_NE(text_in(host, "DejaVu Sans Mono").rgba, builtin.rgba);
  // A list falls through to the built-in font only after an installed family.
  EXPECT_EQ(text_in(host, "DejaVu Sans Mono, monospace").rgba,
            text_in(host, "DejaVu Sans Mono").rgba);
  EXPECT_EQ(text_in(host, "No Such Font, monospace").rgba, builtin.rgba);
}

TEST_F(Svgleam, SerifUsesTheConfiguredFamilyWhenInstalled) {
  auto host = start();
  const auto serif = text_in(host, "serif");
  EXPECT_EQ(serif.rgba, text_in(host, "DejaVu Serif").rgba);
  EXPECT_NE(serif.rgba, text_in(host, "JetBrainsMono NFM").rgba);
}

TEST_F(Svgleam, GenericFamiliesWithNothingInstalledUseTheBuiltInFont) {
  use_fonts({DEJAVU_DIR}, "No Such Serif");
  auto host = start();
  const auto builtin = text_in(host, "JetBrainsMono NFM");
  EXPECT_EQ(text_in(host, "serif").rgba, builtin.rgba);
  EXPECT_EQ(text_in(host, "cursive").rgba, builtin.rgba);  // the configuration names none
}

TEST_F(Svgleam, AFontlessSystemRendersAllTextInTheBuiltInFont) {
  fs::create_directory(dir_ / "no-fonts");
  use_fonts({(dir_ / "no-fonts").string()}, "No Such Serif");
  auto host = start();
  const auto builtin = text_in(host, "JetBrainsMono NFM");
  EXPECT_FALSE(all_transparent(builtin));
  for (const char* family : {"serif", "sans-serif", "fantasy", "monospace"})
    EXPECT_EQ(text_in(host, family).rgba, builtin.rgba) << family;
}

// A configuration that names no font folder gets the usual ones, /usr/share/fonts/ among them.
TEST_F(Svgleam, AConfigurationWithoutFoldersScansTheUsualOnes) {
  use_fonts({}, "DejaVu Serif");
  auto host = start();
  const auto serif = text_in(host, "serif");
  EXPECT_EQ(serif.rgba, text_in(host, "DejaVu Serif").rgba);
  EXPECT_NE(serif.rgba, text_in(host, "JetBrainsMono NFM").rgba);
}

// Parsed from memory with no base file: nothing outside the drawing's own bytes is loaded.
TEST_F(Svgleam, ReferencesToOtherFilesLoadNothing) {
  ASSERT_EQ(run(fmt::format("convert -size 50x50 xc:red '{}'", (dir_ / "red.png").string())), 0);
  file(
      "other.svg",
      R"(<svg xmlns="http://www.w3.org/2000/svg"><rect id="r" width="50" height="50" fill="red"/></svg>)");
  const auto svg = file(
      "refs.svg",
      fmt::format(
          R"(<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" width="200" height="60">
  <image href="red.png" width="50" height="50"/>
  <image x="50" xlink:href="file://{0}/red.png" width="50" height="50"/>
  <use x="100" href="other.svg#r"/>
  <use x="150" href="file://{0}/other.svg#r"/>
</svg>)",
          dir_.string()));
  auto host = start();
  EXPECT_TRUE(all_transparent(picture(render(host, svg))));
}

TEST_F(Svgleam, BadInputGetsAnErrorAndTheNextRequestIsServed) {
  const std::string drawing = fmt::format(DRAWING, 240, 160);
  const auto packed = gzip_bytes(drawing);
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> inputs = {
      {"empty", {}},
      {"text", {'h', 'e', 'l', 'l', 'o'}},
      {"html", {'<', 'h', 't', 'm', 'l', '>', '<', '/', 'h', 't', 'm', 'l', '>'}},
      {"gzip-of-gzip", gzip_bytes(std::string(packed.begin(), packed.end()))},
      {"bomb", gzip_bomb(600)},
  };
  for (std::size_t cut : {std::size_t{1}, std::size_t{20}, drawing.size() / 3, drawing.size() / 2,
                          drawing.size() - 10})
    inputs.emplace_back(fmt::format("svg cut at {}", cut),
                        std::vector<std::uint8_t>(drawing.begin(), drawing.begin() + cut));
  for (std::size_t cut : {std::size_t{2}, std::size_t{12}, packed.size() / 2, packed.size() - 5})
    inputs.emplace_back(fmt::format("svgz cut at {}", cut),
                        std::vector<std::uint8_t>(packed.begin(), packed.begin() + cut));

  auto host = start();
  const auto good = file("good.svg", drawing);
  for (const auto& [name, bytes] : inputs) {
    const auto r = render(host, file("bad.svg", bytes));
    const auto error = plugin_testhost::error_of(r.reply);
    EXPECT_EQ(error.code, pp::ErrorCode::Other) << name;
    EXPECT_THAT(error.message, ::testing::StartsWith("parse svg: ")) << name;
    if (name == "bomb") {
      EXPECT_EQ(error.message, "parse svg: gzip: inflated data exceeds the 512 MiB limit");
    }
    const auto next = picture(render(host, good));
    EXPECT_EQ(next.width, 240u) << "after " << name;
  }
  EXPECT_LT(vm_hwm_kib(host.pid()), 600 * 1024);
}

// An embedded picture that declares gigabytes of pixels is left out under the plugin's memory
// ceiling; the rest of the drawing renders.
TEST_F(Svgleam, EmbeddedPictureBombsAreLeftOut) {
  const auto svg =
      file("pngbomb.svg",
           fmt::format(R"(<svg xmlns="http://www.w3.org/2000/svg" width="100" height="100">
  <rect width="50" height="100" fill="#00ff00"/>
  <image x="50" width="50" height="100" href="data:image/png;base64,{}"/>
</svg>)",
                       base64(png_bomb(20000))));
  // Under AddressSanitizer a refused allocation is a report unless it may return null.
  auto host = [&] {
    const char* asan = std::getenv("ASAN_OPTIONS");
    testkit::ScopedEnv allow_null(
        "ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":allocator_may_return_null=1");
    return start();
  }();
  const auto got = picture(render(host, svg));
  ASSERT_EQ(got.width, 100u);
  EXPECT_EQ(got.rgba[(10 * 100 + 10) * 4 + 1], 0xFF);  // the rectangle
  EXPECT_EQ(got.rgba[(10 * 100 + 80) * 4 + 3], 0);     // no picture
  EXPECT_EQ(picture(render(host, file("after.svg", fmt::format(DRAWING, 240, 160)))).width, 240u);
  EXPECT_LT(vm_hwm_kib(host.pid()), 600 * 1024);
}

}  // namespace
