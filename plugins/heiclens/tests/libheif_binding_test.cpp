// Loading libheif at run time: a missing library, a library lacking an entry point, one
// without an HEVC decoder, and the real one; and what a render answers in each case.
#include "libheif_binding.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "heic_render.hpp"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Exercises each outcome of loading libheif, using a name that does not exist, two stub libraries
// and the installed one. Loading is called directly with a file name, so no case depends on the
// result cached for the process. The first case also hands its failed binding to a lens, to show
// that the reason reaches the user as rendered text. The last tests pin the wording of error lines
// and of the notice.
std::string text_of(const plugin_protocol::RenderOutcome& r) {
  // An error becomes marked text, so a failed render shows up as a readable mismatch instead of an
  // access to a missing value.
  if (!r) return "<error " + r.error().message + ">";
  return std::string(r->begin(), r->end());
}

TEST(LoadLibheif, AMissingLibraryIsAReasonNotAFailure) {
  const auto binding = heiclens::load_libheif("libheif-missing.so.1");
  ASSERT_FALSE(binding);
  EXPECT_THAT(binding.error(), StartsWith("libheif-missing.so.1 not found ("));
  EXPECT_THAT(binding.error(), HasSubstr("libheif-missing.so.1"));
  // With nothing loaded the check passes the loading reason on unchanged and calls no entry point.
  EXPECT_EQ(heiclens::check_hevc_decoder(binding), binding.error());

  // A render answers the notice as text and keeps no state; a level request then has
  // nothing to show.
  heiclens::HeicLens lens([&]() -> const heiclens::LibheifBinding& { return binding; });
  // The path does not exist either, yet the answer is the notice: an unusable library is reported
  // ahead of any trouble with the file.
  const auto notice = lens.render_path("/nonexistent.heic");
  EXPECT_EQ(text_of(notice), heiclens::unavailable_notice(binding.error()));
  EXPECT_FALSE(lens.state());
  const auto level = lens.render_level(0);
  ASSERT_FALSE(level);
  EXPECT_EQ(level.error().code, plugin_protocol::ErrorCode::Other);
  EXPECT_EQ(level.error().message, "render_level before render");
}

TEST(LoadLibheif, ALibraryLackingAnEntryPointIsClosedWithItsName) {
  // A name containing a slash is opened as a path, bypassing the library search, so the stub is
  // used even where a real libheif is installed. The reason repeats that full path.
  const std::string path = std::string(HEIF_STUB_LACKING_DIR) + "/libheif.so.1";
  const auto binding = heiclens::load_libheif(path);
  ASSERT_FALSE(binding);
  EXPECT_THAT(binding.error(), StartsWith(path + " lacks heif_image_handle_has_alpha_channel: "));
  EXPECT_THAT(binding.error(), HasSubstr("undefined symbol"));
}

TEST(LoadLibheif, NoHevcDecoderNamesTheVersion) {
  const auto binding =
      heiclens::load_libheif(std::string(HEIF_STUB_NO_DECODER_DIR) + "/libheif.so.1");
  // Loading succeeds here: a missing decoder is not a loading error and appears only when the
  // check asks for it.
  ASSERT_TRUE(binding) << binding.error();
  EXPECT_EQ(heiclens::check_hevc_decoder(binding),
            "libheif 1.99.0 is installed but has no HEVC decoder (the libde265 codec plugin)");
}

// Needs a libheif with an HEVC decoder on the machine running the tests; without one this fails
// rather than being skipped.
TEST(LoadLibheif, TheSystemLibraryDecodesHevc) {
  const auto binding = heiclens::load_libheif("libheif.so.1");
  ASSERT_TRUE(binding) << binding.error();
  EXPECT_EQ(heiclens::check_hevc_decoder(binding), std::nullopt);
  EXPECT_NE(binding->get_version(), nullptr);
}

TEST(FormatHeifError, ContextMessageAndCodes) {
  EXPECT_EQ(heiclens::format_heif_error("libheif could not open the file",
                                        heiclens::HeifError{2, 100, "Unsupported file-type"}),
            "libheif could not open the file: Unsupported file-type (libheif error 2.100)");
  // The null message leaves an empty place between its separators, hence the two spaces after the
  // colon.
  EXPECT_EQ(heiclens::format_heif_error("no primary image", heiclens::HeifError{4, 0, nullptr}),
            "no primary image:  (libheif error 4.0)");
}

TEST(UnavailableNotice, PutsTheReasonBetweenTheHeadingAndTheInstructions) {
  // The reason is passed without a full stop; the notice adds it.
  const std::string notice = heiclens::unavailable_notice("libheif.so.1 not found (gone)");
  EXPECT_THAT(notice, StartsWith("HEIC / HEIF preview is not available on this system.\n\n"
                                 "libheif.so.1 not found (gone).\n\nPlimbar decodes HEIC"));
  EXPECT_THAT(notice, HasSubstr("\nDebian/Ubuntu:  sudo apt install libheif1 "
                                "libheif-plugin-libde265\n"));
  EXPECT_THAT(notice, ::testing::EndsWith("(Packman)\n"));
}

}  // namespace
