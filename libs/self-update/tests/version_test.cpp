// Addresses, manifests, versions, the due rule and Base64: everything of the update check that
// needs no server.
#include <gtest/gtest.h>

#include <self_update/self_update.hpp>
#include <testkit/testkit.hpp>

using namespace plimbar::selfupdate;
using namespace std::chrono;

namespace {

// The base loses all its trailing slashes before the file name is joined on. An absent channel, an
// empty one and "stable" share one address, while another name such as "beta" goes in front of the
// platform. An empty base still yields the joining slash.
TEST(ManifestUrl, TrailingSlashesAndChannels) {
  struct Case {
    std::string base;
    std::optional<std::string> channel;
    std::string url;
  };
  const Case cases[] = {
      {"https://h/updates", std::nullopt, "https://h/updates/manifest-linux-x86_64.json"},
      {"https://h/updates/", std::nullopt, "https://h/updates/manifest-linux-x86_64.json"},
      {"https://h/updates//", std::nullopt, "https://h/updates/manifest-linux-x86_64.json"},
      {"https://h/updates", "stable", "https://h/updates/manifest-linux-x86_64.json"},
      {"https://h/updates", "", "https://h/updates/manifest-linux-x86_64.json"},
      {"https://h/updates", "beta", "https://h/updates/manifest-beta-linux-x86_64.json"},
      {"", std::nullopt, "/manifest-linux-x86_64.json"},
  };
  for (const auto& c : cases) {
    UpdateSettings s;
    s.base_url = c.base;
    s.channel = c.channel;
    EXPECT_EQ(manifest_url(s), c.url) << c.base;
  }
}

// Three rounds read the settings again after changing the variables: both valid, both present but
// unusable, and both unset. Each round needs its own update_settings call, since the returned
// struct is a snapshot.
TEST(Settings, ComeFromTheEnvironment) {
  testkit::ScopedEnv env;
  env.set(URL_VARIABLE, "https://example.test/u/");
  env.set(KEY_VARIABLE, "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");
  UpdateSettings s = update_settings();
  EXPECT_EQ(s.base_url, "https://example.test/u/");
  EXPECT_FALSE(s.channel.has_value());
  EXPECT_EQ(s.user_agent, "plimbar/" + s.current_version);
  // The 44 characters of the key end in one pad, which makes 11 * 3 - 1 = 32 bytes. The size is
  // asserted first because the next check reads index 31.
  ASSERT_EQ(s.public_key.size(), 32u);
  EXPECT_EQ(s.public_key[31], 31);
  // An empty URL is taken unchanged; a key that is not strict Base64 leaves no key.
  env.set(URL_VARIABLE, "");
  env.set(KEY_VARIABLE, "not base64!");
  s = update_settings();
  EXPECT_EQ(s.base_url, "");
  EXPECT_TRUE(s.public_key.empty());
  // Unset is not the same as empty: without the variable a built-in https address applies, and it
  // carries no trailing slash.
  env.set(URL_VARIABLE, std::nullopt);
  env.set(KEY_VARIABLE, std::nullopt);
  s = update_settings();
  EXPECT_TRUE(s.base_url.starts_with("https://")) << s.base_url;
  EXPECT_TRUE(s.base_url.ends_with("/updates")) << s.base_url;
}

TEST(Manifest, ReadStrictly) {
  // The size is the largest 64-bit unsigned value. A detour through a double would round it, so
  // equality below shows that it stays exact.
  const std::string full =
      R"({"version":"1.4.0","platform":"linux-x86_64","notes":"n","url":"https://h/a",)"
      R"("sha256":"ab","signature":"cd","size":18446744073709551615})";
  auto m = parse_manifest(full);
  ASSERT_TRUE(m.has_value()) << m.error();
  EXPECT_EQ(*m, (CachedUpdate{"1.4.0", "n", "https://h/a", "ab", "cd", 18446744073709551615ULL}));

  // The optional fields fall back to empty notes and size 0, and an unknown key is skipped even
  // when it holds nested values. The spaces around the version are kept, and a foreign platform is
  // no error at this stage.
  auto minimal = parse_manifest(R"({"version":" 1.4.0 ","url":"u","sha256":"s","signature":"g",
                                    "platform":"windows-arm64","extra":[1,{"x":null}]})");
  ASSERT_TRUE(minimal.has_value()) << minimal.error();
  EXPECT_EQ(*minimal, (CachedUpdate{" 1.4.0 ", "", "u", "s", "g", 0}));

  struct Case {
    std::string text;
    std::string error;  // the start of the reader's description
  };
  // A size of -1 is an integer of the wrong range and so an invalid value, while 1.5 and
  // 18446744073709551616, one past the 64-bit range, are reported as an invalid type. Repeated
  // keys are refused even when unknown, as with `x`. An array of the fields in order is not
  // accepted in place of the object.
  const Case bad[] = {
      {R"({"version":"1","url":"u","signature":"g"})", "missing field `sha256`"},
      {R"({"url":"u","sha256":"s","signature":"g"})", "missing field `version`"},
      {R"({"version":"1","version":"2","url":"u","sha256":"s","signature":"g"})",
       "duplicate field `version`"},
      {R"({"version":"1","url":"u","sha256":"s","signature":"g","x":1,"x":2})",
       "duplicate field `x`"},
      {R"({"version":1,"url":"u","sha256":"s","signature":"g"})", "invalid type: integer `1`"},
      {R"({"version":"1","url":"u","sha256":"s","signature":"g","size":-1})", "invalid value"},
      {R"({"version":"1","url":"u","sha256":"s","signature":"g","size":1.5})", "invalid type"},
      {R"({"version":"1","url":"u","sha256":"s","signature":"g","size":18446744073709551616})",
       "invalid type"},
      {R"({"version":"1","url":"u","sha256":"s","signature":"g","notes":null})", "invalid type"},
      {R"({"version":"1","url":"u","sha256":"s","signature":"g"} x)", ""},
      {R"(["1","","","u","s","g"])", "invalid type"},
      {"", ""},
  };
  for (const auto& c : bad) {
    auto r = parse_manifest(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    // A row with an empty error accepts whatever description comes, since every string starts with
    // the empty one. Such a row still checks the refusal and the position below.
    EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    EXPECT_NE(r.error().find(" at line "), std::string::npos) << r.error();
  }
}

// Build metadata takes part in this order, although Semantic Versioning ignores it for precedence.
// That lets 1.3.0+2 count as newer than 1.3.0.
TEST(Versions, OrderWithPreReleaseAndBuildMetadata) {
  struct Case {
    std::string remote, current;
    int order;  // sign of remote <=> current
  };
  // Numeric identifiers compare as numbers, so alpha.10 is above alpha.9, and they rank below
  // alphabetic ones. On equal numbers in build metadata the one with more leading zeros wins, as
  // +01 over +1. The 23-digit pair does not fit 64 bits and differs only in its last digit. The
  // pre-release decides before the build part, so 1.3.0-rc.1+zzz stays below 1.3.0.
  const Case cases[] = {
      {"1.4.0", "1.3.0", 1},
      {"1.3.0", "1.3.0", 0},
      {"1.2.9", "1.3.0", -1},
      {"2.0.0", "1.99.99", 1},
      {"1.4.0-rc.1", "1.4.0", -1},
      {"1.4.0", "1.4.0-rc.1", 1},
      {"1.4.0-alpha.10", "1.4.0-alpha.9", 1},
      {"1.4.0-alpha", "1.4.0-alpha.1", -1},
      {"1.4.0-1", "1.4.0-alpha", -1},
      {"1.4.0-beta", "1.4.0-alpha", 1},
      {"1.3.0+2", "1.3.0", 1},
      {"1.3.0+2", "1.3.0+1", 1},
      {"1.3.0+01", "1.3.0+1", 1},
      {"1.3.0+10", "1.3.0+9", 1},
      {"1.3.0+1", "1.3.0+a", -1},
      {"1.3.0+b", "1.3.0+a", 1},
      {"1.3.0+a", "1.3.0+a.1", -1},
      {"1.3.0+99999999999999999999999", "1.3.0+99999999999999999999998", 1},
      {"1.3.0-rc.1+zzz", "1.3.0", -1},
  };
  for (const auto& c : cases) {
    auto r = parse_version(c.remote);
    auto l = parse_version(c.current);
    // Both sides must parse before they are dereferenced below.
    ASSERT_TRUE(r && l) << c.remote << " / " << c.current;
    const auto o = compare_versions(*r, *l);
    // Only the sign of the ordering is compared with the table.
    const int sign = o < 0 ? -1 : o > 0 ? 1 : 0;
    EXPECT_EQ(sign, c.order) << c.remote << " vs " << c.current;
  }
}

// Leading zeros are refused in the three main numbers and in numeric pre-release identifiers, but
// allowed in build metadata, as build.007 below shows. 18446744073709551616 is one more than a
// 64-bit number can hold. Surrounding space is not trimmed here, though parse_manifest passes it
// through.
TEST(Versions, InvalidOnes) {
  for (const std::string bad :
       {"1.4", "v1.4.0", "1.4.0.1", "", "1..0", "01.4.0", "1.4.0-", "1.4.0+", "1.4.0-a..b",
        "1.4.0-01", "1.4.0-a_b", " 1.4.0", "18446744073709551616.0.0", "1.4.x"}) {
    auto v = parse_version(bad);
    EXPECT_FALSE(v.has_value()) << bad;
    if (!v) {
      EXPECT_FALSE(v.error().empty());
    }
  }
  for (const std::string good : {"0.0.0", "1.4.0-rc.1", "1.4.0+build.007", "1.4.0-x-y.0+a-b"}) {
    EXPECT_TRUE(parse_version(good).has_value()) << good;
  }
}

// A check is due when the last time is absent or unreadable, or when at least `interval` hours
// have passed. A time in the future holds the check back, even with interval 0, unless it lies
// more than a day ahead.
TEST(Schedule, DueRule) {
  const auto now = sys_days{2026y / 3 / 10} + 12h;
  // Gives the stored form of a moment relative to `now`, so that the rows can sit exactly on a
  // limit.
  const auto stamp = [&](auto offset) { return format_check_time(now + offset); };
  struct Case {
    std::optional<std::string> last;
    std::uint64_t interval;
    bool due;
  };
  // Offsets are applied before comparing: 08:00:00+02:00 is 06:00:00 UTC, exactly six hours before
  // noon and so due, while 04:00:01-02:00 is 06:00:01 UTC, one second short. A space or a
  // lower-case t may separate date and time, but the seconds are required.
  const Case cases[] = {
      {std::nullopt, 6, true},
      {"yesterday", 6, true},
      {"2026-03-10T12:00", 6, true},
      {"2026-03-10X12:00:00Z", 6, true},
      {"2026-13-10T12:00:00Z", 6, true},
      {stamp(-5h - 59min), 6, false},
      {stamp(-6h), 6, true},
      {stamp(-6h + 1s), 6, false},
      {stamp(1h), 6, false},
      {stamp(1h), 0, false},
      {stamp(23h), 0, false},
      {stamp(24h + 1s), 6, true},  // written while the clock was wrong
      {stamp(0s), 0, true},
      {"2026-03-10 06:00:00z", 6, true},
      {"2026-03-10t06:00:01.5Z", 6, false},
      {"2026-03-10T08:00:00+02:00", 6, true},
      {"2026-03-10T04:00:01-02:00", 6, false},
      {"2026-03-10T12:00:00+24:00", 6, true},  // an offset of a day is not a date-time
  };
  for (const auto& c : cases) {
    EXPECT_EQ(update_check_due(c.last, c.interval, now), c.due)
        << c.last.value_or("(absent)") << " interval " << c.interval;
  }
}

// The fraction takes no digits or three, six or nine, the shortest group that loses nothing: 120
// ms gives .120 and 120 us gives .000120.
TEST(Schedule, StoredTimeForm) {
  const auto t = sys_days{2026y / 3 / 10} + 12h + 3min + 4s;
  EXPECT_EQ(format_check_time(t), "2026-03-10T12:03:04+00:00");
  EXPECT_EQ(format_check_time(t + 120ms), "2026-03-10T12:03:04.120+00:00");
  EXPECT_EQ(format_check_time(t + 120us), "2026-03-10T12:03:04.000120+00:00");
  EXPECT_EQ(format_check_time(t + 7ns), "2026-03-10T12:03:04.000000007+00:00");
  // Reading the text back must return the same instant, fraction included.
  const auto back = parse_rfc3339(format_check_time(t + 120us));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, t + 120us);
}

TEST(Base64, StrictStandardAlphabet) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;
  };
  // Only the one canonical spelling is accepted. In "Zg==" the g stands for 100000, whose low four
  // bits are unused and zero, while the h of "Zh==" is 100001 and leaves a stray bit. Missing
  // padding, two encodings joined together and inner spaces are refused as well.
  const Case cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"+/+/", "\xFB\xFF\xBF"},
      {"Zg", std::nullopt},
      {"Zm8", std::nullopt},
      {"Zh==", std::nullopt},  // stray bits after the last byte
      {"Zm9=", std::nullopt},
      {"Zg==Zg==", std::nullopt},
      {"-_-_", std::nullopt},  // the URL-safe alphabet
      {"Zm 9v", std::nullopt},
      {"====", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = decode_base64(c.text);
    // An absent expectation means refusal, whereas the empty text must succeed and give no bytes.
    if (!c.bytes) {
      EXPECT_FALSE(r.has_value()) << c.text;
    } else {
      ASSERT_TRUE(r.has_value()) << c.text;
      EXPECT_EQ(std::string(r->begin(), r->end()), *c.bytes) << c.text;
    }
  }
}

// The kinds built with an empty detail have a fixed sentence without a trailing colon; the others
// put their detail after a prefix.
TEST(Errors, Texts) {
  using K = UpdateError::Kind;
  EXPECT_EQ((UpdateError{K::Network, "x"}).text(), "network error: x");
  EXPECT_EQ((UpdateError{K::ManifestParse, "x"}).text(), "manifest parse error: x");
  EXPECT_EQ((UpdateError{K::InvalidVersion, "x"}).text(), "invalid version string: x");
  EXPECT_EQ((UpdateError{K::Io, "x"}).text(), "io error: x");
  EXPECT_EQ((UpdateError{K::IntegrityMismatch, {}}).text(),
            "integrity check failed: SHA-256 mismatch");
  EXPECT_EQ((UpdateError{K::SignatureInvalid, {}}).text(), "signature verification failed");
  EXPECT_EQ((UpdateError{K::SignatureMalformed, {}}).text(), "malformed signature encoding");
  EXPECT_EQ((UpdateError{K::NotPackaged, "x"}).text(), "app is not packaged for self-update: x");
  EXPECT_EQ((UpdateError{K::ApplyFailed, "x"}).text(), "apply failed: x");
}

}  // namespace
