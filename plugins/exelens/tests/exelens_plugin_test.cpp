// The exelens program under the plugin test host: hello, render through the output segment,
// the refused operations, and write-manifest mode.

#include <gtest/gtest.h>

#include <cstdlib>

#include <plugin_testhost/test_host.hpp>

#include "exe_report.hpp"
#include "fixtures.hpp"

namespace exelens_test {
namespace {

namespace pp = plugin_protocol;
using plugin_testhost::TestHost;

// Runs the built program as a child of TestHost and sends it a series of requests, comparing
// rendered bytes with what report_of gives for the same file. One process serves the whole series,
// so a refusal that ended it would fail the later steps. A failed start throws, which ends the
// test with the host's error text. The manifest test uses no host and runs a copy of the program
// directly.
TestHost start_plugin() {
  auto host = TestHost::start(EXELENS_EXE, {});
  if (!host) throw std::runtime_error(host.error());
  return std::move(*host);
}

// Gives UINT64_MAX when the reply is not a rendering, a length that no check here accepts. The
// assertions on it therefore stop the test before the bytes are sliced.
std::uint64_t rendered(const TestHost::Rendering& r) {
  auto* got = std::get_if<pp::reply::Rendered>(&r.reply);
  return got == nullptr ? UINT64_MAX : got->length;
}

TEST(ExelensPlugin, RendersARealBinaryAndRefusesLevelsAndServesOn) {
  fs::path so = fixture("elf_so");
  std::string want = report_of(so);
  TestHost host = start_plugin();
  EXPECT_EQ(host.hello().id, "exeinfo");
  EXPECT_EQ(host.hello().version, 1u);

  auto r = host.render(pp::op::Render{"", 0, "", 0, so.string()});
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(rendered(*r), want.size()) << plugin_testhost::error_of(r->reply).message;
  EXPECT_EQ(std::string(r->bytes.begin(), r->bytes.end()), want);

  // A refusal is an ordinary reply that carries an error, so the call itself has to succeed before
  // the code and message are compared.
  auto level = host.render(pp::op::RenderLevel{0, "", 0});
  ASSERT_TRUE(level);
  EXPECT_EQ(plugin_testhost::error_of(level->reply).code, pp::ErrorCode::Unsupported);
  EXPECT_EQ(plugin_testhost::error_of(level->reply).message, "render_level not supported");
  auto region = host.render(pp::op::RenderRegion{0, 0, 0, 1, 1, "", 0});
  ASSERT_TRUE(region);
  EXPECT_EQ(plugin_testhost::error_of(region->reply).code, pp::ErrorCode::Unsupported);
  EXPECT_EQ(plugin_testhost::error_of(region->reply).message, "render_region not supported");
  auto other = host.call(pp::op::ListDir{"/"});
  ASSERT_TRUE(other);
  EXPECT_EQ(plugin_testhost::error_of(*other).code, pp::ErrorCode::Unsupported);
  EXPECT_EQ(plugin_testhost::error_of(*other).message,
            "this is a viewer plugin and only handles render");

  // Still serving: a small output segment gets whole lines and the note about the rest.
  auto small = host.render(pp::op::Render{"", 0, "", 0, so.string()}, 4096);
  ASSERT_TRUE(small);
  std::uint64_t n = rendered(*small);
  ASSERT_LE(n, 4096u);
  std::string cut(small->bytes.begin(), small->bytes.begin() + static_cast<std::ptrdiff_t>(n));
  EXPECT_TRUE(cut.ends_with(" more bytes left out]\n")) << cut;
  // Removes the closing note. The search starts before the final newline and finds the one that
  // ends the last whole line: "ab\ncd\nNOTE\n" has 11 characters, the search from index 9 finds
  // index 5, and the first 6 characters are kept.
  std::string kept = cut.substr(0, cut.rfind('\n', cut.size() - 2) + 1);
  EXPECT_TRUE(want.starts_with(kept));

  // A file that is no executable gives the one-line report as a successful render.
  write_file(work_dir() / "ten.bin", "0123456789");
  auto ten = host.render(pp::op::Render{"", 0, "", 0, (work_dir() / "ten.bin").string()});
  ASSERT_TRUE(ten);
  const std::string one_line = "Failed to parse executable: Could not read file magic\n";
  ASSERT_EQ(rendered(*ten), one_line.size());
  EXPECT_EQ(std::string(ten->bytes.begin(),
                        ten->bytes.begin() + static_cast<std::ptrdiff_t>(one_line.size())),
            one_line);
  EXPECT_EQ(host.close_and_wait(), 0);
}

TEST(ExelensPlugin, WritesItsManifestWithoutArguments) {
  fs::path dir = work_dir() / "manifest";
  fs::create_directories(dir);
  // The manifest is written beside the program, so a copy keeps it out of the build directory.
  // copy_file throws if the target exists, so the directory must be fresh.
  fs::copy_file(EXELENS_EXE, dir / "exelens");
  // The path goes through a shell unquoted and must not contain spaces.
  ASSERT_EQ(std::system((dir / "exelens").c_str()), 0);
  // Compares the whole file, so a change to the version, extensions or MIME types has to be made
  // here too.
  EXPECT_EQ(read_file(dir / "exelens.toml"),
            "id = \"exeinfo\"\n"
            "name = \"Executable info\"\n"
            "version = \"1.0.2\"\n"
            "kind = \"viewer\"\n"
            "exe = \"exelens\"\n"
            "\n"
            "[viewer]\n"
            "extensions = [\"exe\", \"dll\", \"sys\", \"so\", \"dylib\", \"o\", \"obj\", \"elf\"]\n"
            "mime = [\n"
            "  \"application/x-executable\",\n"
            "  \"application/x-object\",\n"
            "  \"application/x-mach-binary\",\n"
            "  \"application/vnd.microsoft.portable-executable\",\n"
            "]\n");
}

}  // namespace
}  // namespace exelens_test
