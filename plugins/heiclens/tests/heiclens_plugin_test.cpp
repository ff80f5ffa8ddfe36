// heiclens as the viewer runs it: the real program under the test host with real output
// segments. Pictures are made by heif-enc from ImageMagick drawings, with and without alpha,
// and compared with heif-convert's decode of the same file. Stand-in libraries on
// LD_LIBRARY_PATH give the notices.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "heic_render.hpp"
#include "plugin_protocol/img_container.hpp"
#include "plugin_protocol/shared_memory.hpp"
#include "plugin_testhost/test_host.hpp"
#include "testkit/testkit.hpp"

namespace pp = plugin_protocol;
namespace fs = std::filesystem;
using plugin_testhost::TestHost;
using ::testing::StartsWith;

namespace {

struct Picture {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
  bool operator==(const Picture&) const = default;
};

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

long vm_hwm_kib(pid_t pid) {
  std::istringstream status(read_text(fmt::format("/proc/{}/status", pid)));
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return -1;
}

// Each 2^k × 2^k box of `p` averaged with rounding: an independent reference for levels that
// are exact halvings of the decoded picture.
Picture shrink(const Picture& p, std::uint32_t factor) {
  Picture out{p.width / factor, p.height / factor, {}};
  out.rgba.resize(std::size_t{out.width} * out.height * 4);
  const std::uint32_t n = factor * factor;
  for (std::uint32_t y = 0; y < out.height; ++y)
    for (std::uint32_t x = 0; x < out.width; ++x)
      for (int c = 0; c < 4; ++c) {
        std::uint32_t sum = 0;
        for (std::uint32_t dy = 0; dy < factor; ++dy)
          for (std::uint32_t dx = 0; dx < factor; ++dx)
            sum += p.rgba[((std::size_t{y} * factor + dy) * p.width + x * factor + dx) * 4 + c];
        out.rgba[(std::size_t{y} * out.width + x) * 4 + c] =
            static_cast<std::uint8_t>((sum + n / 2) / n);
      }
  return out;
}

class Heiclens : public ::testing::Test {
 protected:
  // A HEIC file of an ImageMagick drawing (`draw`: the arguments after -size WxH).
  fs::path heic(const std::string& name, std::uint32_t w, std::uint32_t h, const std::string& draw,
                const std::string& png_kind = "PNG24") {
    const auto png = dir_ / (name + ".png");
    const auto out = dir_ / (name + ".heic");
    run(fmt::format("convert -size {}x{} {} -depth 8 '{}:{}'", w, h, draw, png_kind, png.string()));
    run(fmt::format("heif-enc -q 80 -p preset=ultrafast -o '{}' '{}' >/dev/null", out.string(),
                    png.string()));
    return out;
  }

  // heif-convert's decode of `file`, as RGBA bytes.
  Picture reference(const fs::path& file, std::uint32_t w, std::uint32_t h) {
    const auto png = dir_ / "reference.png";
    const auto raw = dir_ / "reference.rgba";
    run(fmt::format("heif-convert '{}' '{}' >/dev/null", file.string(), png.string()));
    run(fmt::format("convert '{}' -depth 8 'rgba:{}'", png.string(), raw.string()));
    const auto bytes = read_text(raw);
    return Picture{w, h, std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
  }

  static TestHost start() {
    auto host = TestHost::start(HEICLENS_EXE, {});
    if (!host) throw std::runtime_error(host.error());
    return std::move(*host);
  }

  static TestHost::Rendering render(TestHost& host, const fs::path& path) {
    auto r = host.render(pp::op::Render{"", 0, "", 0, path.string()});
    if (!r) throw std::runtime_error(r.error());
    return std::move(*r);
  }

  static TestHost::Rendering level(TestHost& host, std::uint32_t index) {
    auto r = host.render(pp::op::RenderLevel{index, "", 0});
    if (!r) throw std::runtime_error(r.error());
    return std::move(*r);
  }

  // The level sizes of a table, after checking its fixed fields.
  static std::vector<std::pair<std::uint32_t, std::uint32_t>> table(const TestHost::Rendering& r) {
    EXPECT_TRUE(std::holds_alternative<pp::reply::Rendered>(r.reply))
        << plugin_testhost::error_of(r.reply).message;
    auto c = pp::read_img_container(r.bytes);
    if (!c)
      throw std::runtime_error("not a container: " + std::string(r.bytes.begin(), r.bytes.end()));
    EXPECT_EQ(c->flags, pp::IMG_FLAG_LEVEL_TABLE);
    EXPECT_EQ(c->channels, 3);
    EXPECT_EQ(c->bits, 8);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;
    for (const auto& e : c->entries) {
      EXPECT_EQ(e.value, 0u);
      sizes.emplace_back(e.width, e.height);
    }
    if (!sizes.empty()) {
      EXPECT_EQ(c->width, sizes.back().first);
      EXPECT_EQ(c->height, sizes.back().second);
    }
    return sizes;
  }

  static Picture bitmap(const TestHost::Rendering& r) {
    EXPECT_TRUE(std::holds_alternative<pp::reply::Rendered>(r.reply))
        << plugin_testhost::error_of(r.reply).message;
    auto c = pp::read_img_container(r.bytes);
    if (!c || c->entries.size() != 1) throw std::runtime_error("not one bitmap");
    EXPECT_EQ(c->flags, 0);
    EXPECT_EQ(c->channels, 3);
    EXPECT_EQ(c->bits, 8);
    return Picture{c->entries[0].width, c->entries[0].height, std::move(c->entries[0].pixels)};
  }

  static pp::reply::Error error(const TestHost::Rendering& r) {
    return plugin_testhost::error_of(r.reply);
  }

  testkit::TempDir tmp_{"plimbar-heiclens"};
  const fs::path dir_ = tmp_.path();
  testkit::ScopedEnv env_;  // LD_LIBRARY_PATH of the stub cases, put back afterwards
};

constexpr const char* SCENE =
    "gradient:'#ff2000-#0030ff' -fill '#20c040' -draw 'circle 320,240 320,120' "
    "-fill '#ffffff' -draw 'rectangle 20,20 120,90'";

TEST_F(Heiclens, SaysHelloAndAnswersLevelsOnlyAfterARender) {
  auto host = start();
  EXPECT_EQ(host.hello().id, "heic");
  EXPECT_EQ(error(level(host, 0)),
            (pp::reply::Error{pp::ErrorCode::Other, "render_level before render"}));
  auto region = host.render(pp::op::RenderRegion{0, 0, 0, 1, 1, "", 0});
  ASSERT_TRUE(region);
  EXPECT_EQ(error(*region),
            (pp::reply::Error{pp::ErrorCode::Unsupported, "render_region not supported"}));
}

// The full level is libheif's decode as heif-convert gives it (tolerance 0: the same library
// decodes both); the half level is its 2 × 2 box average, also exactly.
TEST_F(Heiclens, LevelsMatchHeifConvertInAnyOrder) {
  const auto file = heic("opaque", 640, 480, SCENE);
  const auto full = reference(file, 640, 480);
  auto host = start();
  EXPECT_EQ(table(render(host, file)),
            (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{320, 240}, {640, 480}}));

  const auto half = bitmap(level(host, 0));  // the smaller level first: decodes once
  EXPECT_EQ(half, shrink(full, 2));
  const auto whole = bitmap(level(host, 1));
  EXPECT_EQ(whole, full);
  for (std::size_t i = 3; i < whole.rgba.size(); i += 4)
    ASSERT_EQ(whole.rgba[i], 255);  // no alpha channel: opaque
  EXPECT_EQ(bitmap(level(host, 0)), half);

  EXPECT_EQ(error(level(host, 2)), (pp::reply::Error{pp::ErrorCode::NotFound, "no level 2"}));
  EXPECT_EQ(bitmap(level(host, 1)), full);  // still served after the refusal
  EXPECT_EQ(host.close_and_wait(), 0) << host.stderr_text();
}

TEST_F(Heiclens, AlphaIsKeptThoughTheTableSaysThreeChannels) {
  const auto file =
      heic("alpha", 300, 200,
           "xc:none -fill 'rgba(255,0,0,0.5)' -draw 'circle 150,100 150,20' -fill '#0000ff' "
           "-draw 'rectangle 10,10 60,60'",
           "PNG32");
  auto host = start();
  EXPECT_EQ(table(render(host, file)),
            (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{300, 200}}));
  const auto got = bitmap(level(host, 0));
  EXPECT_EQ(got, reference(file, 300, 200));
  const std::uint8_t* corner = &got.rgba[(std::size_t{199} * 300 + 299) * 4];
  EXPECT_EQ(corner[3], 0);  // transparent background
  const std::uint8_t* inside = &got.rgba[(std::size_t{100} * 300 + 150) * 4];
  EXPECT_NEAR(inside[3], 128, 2);
}

// Above 8,000,000 pixels the full size is not offered; the decoded picture is kept at the
// largest level, an exact half here, and the smaller levels are made from it.
TEST_F(Heiclens, LargePicturesAreKeptAtTheLargestLevel) {
  const auto file = heic("large", 2900, 2800,
                         "xc:'#336699' -fill '#ffcc00' -draw 'circle 1450,1400 1450,300' "
                         "-fill '#cc0000' -draw 'rectangle 100,100 900,700'");
  auto host = start();
  EXPECT_EQ(table(render(host, file)), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{
                                           {362, 350}, {725, 700}, {1450, 1400}}));
  const auto largest = bitmap(level(host, 2));
  EXPECT_EQ(largest, shrink(reference(file, 2900, 2800), 2));
  const auto middle = bitmap(level(host, 1));
  EXPECT_EQ(middle, shrink(largest, 2));
  EXPECT_EQ(bitmap(level(host, 0)).width, 362u);
}

TEST_F(Heiclens, BytesFromAnInputSegmentRenderLikeTheFile) {
  const auto file = heic("opaque", 640, 480, SCENE);
  const std::string bytes = read_text(file);
  const std::string name = fmt::format("pb-in-{}-heic", ::getpid());
  auto segment = pp::SharedMemory::create(name, bytes.size());
  ASSERT_TRUE(segment) << segment.error();
  std::memcpy(segment->bytes().data(), bytes.data(), bytes.size());

  auto host = start();
  auto r = host.render(pp::op::Render{name, bytes.size(), "", 0, ""});
  (void)pp::SharedMemory::unlink(name);
  ASSERT_TRUE(r);
  EXPECT_EQ(table(*r),
            (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{320, 240}, {640, 480}}));
  EXPECT_EQ(bitmap(level(host, 1)), reference(file, 640, 480));
}

TEST_F(Heiclens, ALibraryLackingAnEntryPointGivesTheNotice) {
  env_.set("LD_LIBRARY_PATH", HEIF_STUB_LACKING_DIR);
  auto host = start();
  const auto file = dir_ / "any.heic";
  write_bytes(file, "not read");
  for (int i = 0; i < 2; ++i) {  // the same reason every time, without loading again
    const auto r = render(host, file);
    ASSERT_TRUE(std::holds_alternative<pp::reply::Rendered>(r.reply));
    const std::string text(r.bytes.begin(), r.bytes.end());
    EXPECT_THAT(text, StartsWith("HEIC / HEIF preview is not available on this system.\n\n"
                                 "libheif.so.1 lacks heif_image_handle_has_alpha_channel: "));
    EXPECT_THAT(text, ::testing::HasSubstr("undefined symbol"));
    EXPECT_THAT(text, ::testing::EndsWith("(Packman)\n"));
  }
  EXPECT_EQ(error(level(host, 0)),
            (pp::reply::Error{pp::ErrorCode::Other, "render_level before render"}));
}

TEST_F(Heiclens, NoHevcDecoderGivesTheNotice) {
  env_.set("LD_LIBRARY_PATH", HEIF_STUB_NO_DECODER_DIR);
  auto host = start();
  const auto file = dir_ / "any.heic";
  write_bytes(file, "not read");
  const auto r = render(host, file);
  EXPECT_EQ(std::string(r.bytes.begin(), r.bytes.end()),
            heiclens::unavailable_notice(
                "libheif 1.99.0 is installed but has no HEVC decoder (the libde265 codec plugin)"));
}

// Every bad file gets code 0, leaves the last good render's levels in place, and the plugin
// goes on serving without growing.
TEST_F(Heiclens, BadInputGetsAnErrorAndTheNextRequestIsServed) {
  const auto good = heic(
      "good", 300, 200, "xc:none -fill 'rgba(255,0,0,0.5)' -draw 'circle 150,100 150,20'", "PNG32");
  const std::string bytes = read_text(good);
  const auto good_pixels = reference(good, 300, 200);

  // The primary picture's size, rewritten in every 'ispe' box.
  auto with_size = [&](std::uint32_t w, std::uint32_t h) {
    std::string b = bytes;
    for (std::size_t at = b.find("ispe"); at != std::string::npos; at = b.find("ispe", at + 4))
      for (int i = 0; i < 4; ++i) {
        b[at + 8 + i] = static_cast<char>(w >> (24 - 8 * i));
        b[at + 12 + i] = static_cast<char>(h >> (24 - 8 * i));
      }
    return b;
  };
  struct Case {
    std::string name, bytes, error_start;  // empty start: any text
  };
  std::vector<Case> cases = {
      {"empty", "", "libheif could not open the file: "},
      {"noise", plugin_testhost::random_bytes(5000, 7), "libheif could not open the file: "},
      {"huge", with_size(20000, 20000),
       "20000x20000 pixels need more than the 512 MiB allocation limit"},
      {"zero", with_size(0, 200), "container reports an empty image"},
  };
  for (std::size_t cut : {std::size_t{12}, std::size_t{40}, std::size_t{200}, bytes.size() / 2,
                          bytes.size() - 100, bytes.size() - 1})
    cases.push_back({fmt::format("cut at {}", cut), bytes.substr(0, cut), ""});

  auto host = start();
  ASSERT_EQ(table(render(host, good)).size(), 1u);
  for (const auto& c : cases) {
    const auto file = dir_ / "bad.heic";
    write_bytes(file, c.bytes);
    const auto r = render(host, file);
    if (std::holds_alternative<pp::reply::Rendered>(r.reply)) {
      // The header survived the cut: the picture data did not, so the decode fails.
      ASSERT_TRUE(c.error_start.empty()) << c.name;
      const auto e = error(level(host, 0));
      EXPECT_EQ(e.code, pp::ErrorCode::Other) << c.name;
      EXPECT_THAT(e.message, StartsWith("libheif could not decode the image: ")) << c.name;
    } else {
      const auto e = error(r);
      EXPECT_EQ(e.code, pp::ErrorCode::Other) << c.name;
      EXPECT_THAT(e.message, StartsWith(c.error_start)) << c.name;
      // A failed render leaves the previous picture's levels in place.
      EXPECT_EQ(bitmap(level(host, 0)), good_pixels) << c.name;
    }
    ASSERT_EQ(table(render(host, good)).size(), 1u) << "after " << c.name;
    EXPECT_EQ(bitmap(level(host, 0)), good_pixels) << "after " << c.name;
  }

  // Paths libheif must not be handed: a folder, a FIFO; and one that does not exist.
  const auto fifo = dir_ / "fifo.heic";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(error(render(host, fifo)).message, "read " + fifo.string() + ": not a regular file");
  EXPECT_EQ(error(render(host, dir_)).message, "read " + dir_.string() + ": Is a directory");
  EXPECT_THAT(error(render(host, dir_ / "missing.heic")).message,
              StartsWith("libheif could not open the file: "));
  EXPECT_EQ(bitmap(level(host, 0)), good_pixels);
  EXPECT_LT(vm_hwm_kib(host.pid()), 600 * 1024);
}

}  // namespace
