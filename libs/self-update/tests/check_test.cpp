// The update check against a real HTTPS server on loopback.
#include <gtest/gtest.h>

#include <filesystem>

#include "server.hpp"

using namespace plimbar::selfupdate;
namespace kit = self_update_kit;

namespace {

// Writes to one fixed path under the shared server's root, so a later call replaces the manifest
// of an earlier one and each test must publish before it checks. The name is the one manifest_url
// builds when no channel is set.
void publish(const std::string& manifest) {
  std::filesystem::create_directories(kit::server().root + "/updates");
  kit::write_file(kit::server().root + "/updates/manifest-linux-x86_64.json", manifest);
}

// The version is pasted into the JSON without escaping, so it must not hold quotes or backslashes.
std::string manifest_with_version(const std::string& version) {
  return R"({"version":")" + version +
         R"(","notes":"Fixes.","url":"https://h/a","sha256":"ab","signature":"cd","size":7})";
}

// Flattens the three possible results into one string, so that a table row can state its
// expectation as text.
std::string describe(const std::expected<CheckOutcome, UpdateError>& r) {
  if (!r) return r.error().text();
  if (std::holds_alternative<NoUpdate>(*r)) return "no update";
  return "update " + std::get<CachedUpdate>(*r).version;
}

// Covers version order, HTTP status, transport and manifest errors in one table. Blanks around a
// version are ignored when comparing but kept in the result, hence the row with two spaces after
// "update". Status 404 means that there is no update, while 403 and 500 are failures.
TEST(Check, Answers) {
  struct Case {
    std::string base;  // path on the server, or a whole address
    std::string manifest;
    std::string current;
    std::string outcome;  // "no update", "update V", or the start of the failure text
  };
  const std::string newer = manifest_with_version("1.4.0");
  const Case cases[] = {
      {"/files/updates", newer, "1.3.0", "update 1.4.0"},
      {"/files/updates//", newer, "1.3.0", "update 1.4.0"},
      {"/files/updates", manifest_with_version(" 1.4.0 "), "1.3.0", "update  1.4.0 "},
      {"/files/updates", newer, " 1.3.0\n", "update 1.4.0"},
      {"/files/updates", newer, "1.4.0", "no update"},
      {"/files/updates", newer, "1.5.0-rc.1", "no update"},
      {"/files/updates", manifest_with_version("1.4.0-rc.1"), "1.4.0", "no update"},
      {"/files/updates", manifest_with_version("1.4.0+2"), "1.4.0+1", "update 1.4.0+2"},
      {"/files/nothing-here", newer, "1.3.0", "no update"},
      {"/status/404", newer, "1.3.0", "no update"},
      {"/status/500", newer, "1.3.0", "network error: HTTP status 500 for https://127.0.0.1:"},
      {"/status/403", newer, "1.3.0", "network error: HTTP status 403"},
      {"/redirect/files/updates", newer, "1.3.0", "update 1.4.0"},
      {"/redirect-http/files/updates", newer, "1.3.0", "network error: "},
      {"/loop", newer, "1.3.0", "network error: "},
      {"/hang", newer, "1.3.0", "network error: no data received for 1000 ms"},
      {"/endless", newer, "1.3.0", "network error: the manifest is longer than 1048576 bytes"},
      {"/biglen/updates", newer, "1.3.0", "network error: the answer is 1099511627776 bytes"},
      {"", newer, "1.3.0", "network error: "},
      {"file:///etc", newer, "1.3.0", "network error: "},
      {"http://127.0.0.1:1/updates", newer, "1.3.0", "network error: "},
      {"/files/updates", R"({"version":"1.4.0","url":"u","signature":"g"})", "1.3.0",
       "manifest parse error: missing field `sha256` at line 1 column "},
      {"/files/updates", newer + "x", "1.3.0", "manifest parse error: "},
      {"/files/updates", manifest_with_version("1.4"), "1.3.0",
       "invalid version string: remote '1.4': "},
      {"/files/updates", newer, "v1.3.0", "invalid version string: current 'v1.3.0': "},
  };
  // The manifest is published again for each row, even for rows whose address does not lead to it.
  for (const auto& c : cases) {
    publish(c.manifest);
    UpdateSettings s = kit::test_settings();
    // Only a leading slash is resolved against the test server; the empty string and whole
    // addresses go in verbatim.
    s.base_url = c.base.starts_with("/") ? kit::server().url(c.base) : c.base;
    s.current_version = c.current;
    const std::string got = describe(check_for_update(s));
    // Compares the start only, because the rest of a failure text holds parts that vary, such as
    // the server's port or the parser's wording.
    EXPECT_TRUE(got.starts_with(c.outcome)) << c.base << ": " << got;
  }
}

// The values must come back as published, blanks and letter case included, and the unknown
// "platform" field must not disturb parsing. The size is 2^53 + 1, which a double cannot hold, so
// a detour through floating point would change it.
TEST(Check, UpdateKeepsTheManifestValues) {
  publish(R"({"version":"2.0.0","notes":" n ","url":"https://h/A","sha256":" AB\n",)"
          R"("signature":"cd==","size":9007199254740993,"platform":"other"})");
  UpdateSettings s = kit::test_settings();
  s.base_url = kit::server().url("/files/updates");
  s.current_version = "1.0.0";
  auto r = check_for_update(s);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(std::get<CachedUpdate>(*r),
            (CachedUpdate{"2.0.0", " n ", "https://h/A", " AB\n", "cd==", 9007199254740993ULL}));
}

TEST(Check, ManifestOverTheBoundFails) {
  // Valid JSON of 1 MiB and a bit: the body bound holds whatever the content.
  publish(R"({"version":"2.0.0","url":"u","sha256":"s","signature":"g","notes":")" +
          std::string((1 << 20) + 10, 'n') + "\"}");
  UpdateSettings s = kit::test_settings();
  s.base_url = kit::server().url("/files/updates");
  s.current_version = "1.0.0";
  auto r = check_for_update(s);
  ASSERT_FALSE(r.has_value());
  // This wording belongs to a length stated by the server, which is refused from the header. The
  // "/endless" row above gets the other wording, for a body that is counted while it arrives.
  EXPECT_TRUE(r.error().text().starts_with("network error: the answer is")) << r.error().text();
}

TEST(Check, UntrustedCertificateFails) {
  publish(manifest_with_version("1.4.0"));
  UpdateSettings s = kit::test_settings();
  s.base_url = kit::server().url("/files/updates");
  // An empty CA file and a missing folder leave no root that could vouch for the test server. The
  // manifest is a valid newer one, so the failure can only come from the connection.
  s.ca_file = "/dev/null";
  s.ca_dir = "/nonexistent";
  auto r = check_for_update(s);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text().starts_with("network error: ")) << r.error().text();
}

}  // namespace
