/*
 * Checks how configuration text becomes a Config: which value types each key accepts, how nested
 * records report errors, and what loading does with missing, partial or unusable files. The
 * parsing tests feed literal TOML to parse_config through two helpers that hand back the record or
 * the message. The loading test writes real files into a temporary folder, points HOME at it and
 * reads the warnings from a captured log. The two layers differ in one way that matters
 * throughout: parsing leaves absent tab lists empty, and loading fills them.
 */
#include "config/config.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "runtime/dirs.hpp"
#include "runtime/logging.hpp"
#include "test_env.hpp"

using namespace plimbar::config;
using plimbar::testing::ScopedEnv;
using plimbar::testing::TempDir;

namespace {

// A failed parse is recorded with the text and the message, and the test then carries on with a
// default-constructed Config, so the caller's later checks still run without touching an error
// result.
Config parse_ok(const std::string& text) {
  auto c = parse_config(text);
  EXPECT_TRUE(c) << text << "\n" << (c ? "" : c.error());
  return c ? *c : Config{};
}

// An unexpected success is recorded and gives an empty string, so a caller that searches the
// message for some text fails as well.
std::string parse_error(const std::string& text) {
  auto c = parse_config(text);
  EXPECT_FALSE(c) << text;
  return c ? "" : c.error();
}

// Captures the log for the life of the object.
struct LogCapture {
  // The sink keeps a reference to this stream. It is declared before the guard because members are
  // destroyed in reverse order, so the guard goes while the stream still exists.
  std::ostringstream out;
  plimbar::runtime::LoggingGuard guard;
  LogCapture() {
    plimbar::runtime::LogSettings s;
    s.console = false;
    s.extra_sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    guard = plimbar::runtime::install_logging(s);
  }
};

}  // namespace

// Every row is used three times: its good value must load and pass the check, the defaults must
// not pass that check, and its bad value must reject the file with the right line in the message.
// A new key needs a good value that differs from its default.
TEST(ConfigRecord, EveryKeyDefaultGoodAndBadValue) {
  struct Case {
    const char* key;
    const char* good;              // a TOML value that loads
    bool (*check)(const Config&);  // what the good value gives
    const char* bad;               // a value that rejects the file
  };
  // The bad values pin down how strict the types are. An integer is fine for a float key
  // (split_ratio = 1 gives 1.0f), but a float is refused for an integer key even when it is whole
  // (right_active = 1.0). Numbers and strings do not stand in for booleans, and an unquoted TOML
  // date does not stand in for a string. Ranges count too: size_decimals takes 255 and refuses
  // 300.
  const Case cases[] = {
      {"left_tabs", R"(["/a", "/b"])", [](const Config& c) { return c.left_tabs.size() == 2; },
       "\"/a\""},
      {"right_tabs", R"(["/r"])",
       [](const Config& c) { return c.right_tabs == std::vector<std::string>{"/r"}; }, "[1]"},
      {"left_active", "1", [](const Config& c) { return c.left_active == 1; }, "-1"},
      {"right_active", "2", [](const Config& c) { return c.right_active == 2; }, "1.0"},
      {"split_ratio", "1", [](const Config& c) { return c.split_ratio == 1.0f; }, "\"half\""},
      {"theme", "\"Dark\"", [](const Config& c) { return c.theme == "Dark"; }, "1"},
      {"custom_base", "\"Light\"", [](const Config& c) { return c.custom_base == "Light"; },
       "true"},
      {"language", "\"PL\"", [](const Config& c) { return is_polish(c.language); }, "[]"},
      {"log_level", "\"debug\"", [](const Config& c) { return c.log_level == "debug"; }, "2"},
      {"quiet_ui_logs", "false", [](const Config& c) { return !c.quiet_ui_logs; }, "\"no\""},
      {"auto_close_progress", "false", [](const Config& c) { return !c.auto_close_progress; }, "0"},
      {"disabled_plugins", R"(["zip"])",
       [](const Config& c) { return c.disabled_plugins.size() == 1; }, R"({a = "b"})"},
      {"terminal_command", "\"kitty\"",
       [](const Config& c) { return c.terminal_command == "kitty"; }, "[\"kitty\"]"},
      {"window_width", "1200", [](const Config& c) { return c.window_width == 1200.0f; },
       "\"wide\""},
      {"window_height", "700.5", [](const Config& c) { return c.window_height == 700.5f; },
       "false"},
      {"queue_panel_height", "5000",
       [](const Config& c) { return c.queue_panel_height == 5000.0f; }, "[1.0]"},
      {"watch_debounce_secs", "0", [](const Config& c) { return c.watch_debounce_secs == 0; },
       "2.5"},
      {"size_jobs_max", "0", [](const Config& c) { return c.size_jobs_max == 0; }, "-4"},
      {"size_decimals", "255", [](const Config& c) { return c.size_decimals == 255; }, "300"},
      {"size_binary_units", "false", [](const Config& c) { return !c.size_binary_units; }, "1"},
      {"auto_check_updates", "false", [](const Config& c) { return !c.auto_check_updates; },
       "\"true\""},
      {"update_check_interval_hours", "24",
       [](const Config& c) { return c.update_check_interval_hours == 24; }, "-6"},
      {"single_instance", "true", [](const Config& c) { return c.single_instance; }, "\"yes\""},
      {"last_update_check", "\"2026-03-01T10:00:00Z\"",
       [](const Config& c) { return c.last_update_check == "2026-03-01T10:00:00Z"; },
       "2026-03-01T10:00:00Z"},
      {"left_path", "\"/old\"", [](const Config& c) { return c.left_path == "/old"; }, "1"},
      {"right_path", "\"/old\"", [](const Config& c) { return c.right_path == "/old"; }, "{}"},
      {"keybindings", R"({ "ctrl+q" = "cm_ExitApp", f3 = "" })",
       [](const Config& c) { return c.keybindings.size() == 2 && c.keybindings.at("f3").empty(); },
       R"({ f3 = 1 })"},
      {"bookmarks", R"([["Home", "/home"]])",
       [](const Config& c) {
         // A bookmark may be written as an array in field order. Leaving out the third element
         // gives an empty group.
         return c.bookmarks.size() == 1 && c.bookmarks[0].path == "/home" &&
                c.bookmarks[0].group.empty();
       },
       R"({ label = "a", path = "b" })"},
      {"pack", R"(["zip"])",
       [](const Config& c) { return c.pack.last_packer == "zip" && c.pack.chunk_size.empty(); },
       "\"zip\""},
  };
  const Config defaults = Config::defaults();
  const Config parsed_empty = parse_ok("");
  for (const auto& c : cases) {
    Config good = parse_ok(std::string(c.key) + " = " + c.good + "\n");
    EXPECT_TRUE(c.check(good)) << c.key;
    // Without this, a key that the parser silently ignored could still pass the check above.
    EXPECT_FALSE(c.check(defaults)) << c.key << ": the default differs from the test value";
    std::string err =
        parse_error(std::string("theme = \"light\"\n") + c.key + " = " + c.bad + "\n");
    EXPECT_NE(err.find("line 2"), std::string::npos) << c.key << ": " << err;
  }
  // Missing keys take their defaults, except the tab lists which the load step fills.
  Config expected = defaults;
  expected.left_tabs.clear();
  expected.right_tabs.clear();
  EXPECT_EQ(parsed_empty, expected);
  // These defaults are spelled out because comparing an empty file with Config::defaults() cannot
  // notice a default that changed on both sides.
  EXPECT_EQ(defaults.colors, ColorScheme{});
  EXPECT_EQ(defaults.left_tabs.size(), 1u);
  EXPECT_EQ(defaults.theme, "system");
  EXPECT_EQ(defaults.window_width, 1100.0f);
  EXPECT_EQ(defaults.watch_debounce_secs, 10u);
  EXPECT_EQ(defaults.size_jobs_max, 4u);
  EXPECT_FALSE(defaults.single_instance);
  EXPECT_FALSE(defaults.cached_update);
}

// Unknown keys are skipped at the top level, as whole tables and inside a known table such as
// [colors], so extra settings do not stop a file from loading. A repeated known key is an error,
// reported at its second occurrence.
TEST(ConfigRecord, UnknownKeysAndDuplicates) {
  Config c = parse_ok(
      "mystery = 1\n[whole_table]\nx = [1, 2]\n[colors]\nbackground = \"#000000\"\n"
      "text = \"#111111\"\nprimary = \"#222222\"\nsuccess = \"#333333\"\n"
      "warning = \"#444444\"\ndanger = \"#555555\"\nextra = true\n");
  EXPECT_EQ(c.colors.danger, "#555555");
  std::string dup = parse_error("theme = \"a\"\ntheme = \"b\"\n");
  EXPECT_NE(dup.find("line 2"), std::string::npos) << dup;
}

TEST(ConfigSubRecords, ReadRulesAndErrorTexts) {
  struct Case {
    const char* text;
    const char* error;  // empty: loads
  };
  // Nested records can be tables with named keys or arrays in field order. An array may drop
  // trailing optional fields but not required ones: ["Home", "/home"] loads as a bookmark in the
  // test of all keys, while ["a"] fails with length 1. Surplus elements are ignored, as in the
  // three-element editors row. For a port, 70000 and -1 have the right type but fall outside 0 to
  // 65535, so they give "invalid value", whereas 1.5 gives "invalid type".
  const Case cases[] = {
      {"[[bookmarks]]\nlabel = \"a\"\n", "missing field `path`"},
      {"[[bookmarks]]\ngroup = \"g\"\n", "missing field `label`"},
      {"bookmarks = [[\"a\"]]\n", "invalid length 1, expected struct Bookmark with 3 elements"},
      {"bookmarks = [\"a\"]\n", "invalid type: string \"a\", expected struct Bookmark"},
      {"[bookmarks]\nlabel = \"a\"\npath = \"b\"\n", "expected a sequence"},
      {"[[network_shares]]\nlabel = \"l\"\nscheme = \"smb\"\nhost = \"h\"\nport = 70000\n",
       "invalid value: integer `70000`, expected u16"},
      {"[[network_shares]]\nlabel = \"l\"\nscheme = \"smb\"\nhost = \"h\"\nport = -1\n",
       "invalid value: integer `-1`, expected u16"},
      {"[[network_shares]]\nlabel = \"l\"\nscheme = \"smb\"\nhost = \"h\"\nport = 1.5\n",
       "invalid type: floating point"},
      {"[[network_shares]]\nlabel = \"l\"\nscheme = \"smb\"\nhost = \"h\"\nport = 0\n", ""},
      {"[[network_shares]]\nlabel = \"l\"\nscheme = \"smb\"\nhost = \"h\"\nport = 1\n"
       "[network_shares.fields]\nshare = 2\n",
       "invalid type: integer `2`, expected a string"},
      {"[colors]\nbackground = \"#000000\"\ntext = \"#111111\"\nprimary = \"#222222\"\n"
       "success = \"#333333\"\nwarning = \"#444444\"\n",
       "missing field `danger`"},
      {"colors = [\"1\", \"2\", \"3\"]\n",
       "invalid length 3, expected struct ColorScheme with 6 elements"},
      {"[pack]\nlast_packer = \"zip\"\n", ""},
      {"[dialog_sizes.search]\nwidth = 900\n", "missing field `height`"},
      {"[dialog_sizes.other]\nwidth = 900\nheight = 1.5\n", ""},
      {"dialog_sizes = 1\n", "expected a map"},
      {"[cached_update]\nversion = \"1\"\nnotes = \"\"\nurl = \"u\"\nsha256 = \"s\"\nsignature = "
       "\"g\"\n",
       "missing field `size`"},
      {"editors = [[\"text/*\", \"vim\", \"ignored\"]]\n", ""},
      {"[[button_bar]]\nlabel = \"x\"\ncommand = \"cm_NoSuchThing\"\n", ""},
      {"pack = true\n", "invalid type: boolean `true`, expected struct PackPrefs"},
  };
  for (const auto& c : cases) {
    auto r = parse_config(c.text);
    if (*c.error == '\0') {
      EXPECT_TRUE(r) << c.text << (r ? "" : r.error());
    } else {
      // This stops the test instead of going on, because the next line reads the error, which
      // exists only when parsing failed.
      ASSERT_FALSE(r) << c.text;
      EXPECT_NE(r.error().find(c.error), std::string::npos) << c.text << "\n" << r.error();
    }
  }
  // Integers and fractions may be mixed within one record: 900 is stored as 900.0f next to 600.5f.
  Config c = parse_ok("[dialog_sizes.search]\nwidth = 900\nheight = 600.5\n");
  EXPECT_EQ(c.dialog_sizes.at("search"), (DialogSize{900.0f, 600.5f}));
}

// The identity has the form scheme:user@host:port, followed by # and the key=value fields when
// there are any. Two shares that differ in these parts must not end up with the same string, and
// the label takes no part in it.
TEST(ConfigSubRecords, ShareIdentity) {
  // An empty user still leaves the @ in place, and a share without fields has no # part.
  NetworkShare plain{"L", "sftp", "host", 22, "", {}};
  EXPECT_EQ(plain.identity(), "sftp:@host:22");
  Config a = parse_ok(
      "[[network_shares]]\nlabel=\"l\"\nscheme=\"smb\"\nhost=\"nas\"\nport=445\n"
      "user=\"u\"\nfields = { share = \"data\", domain = \"W\" }\n");
  Config b = parse_ok(
      "[[network_shares]]\nlabel=\"l\"\nscheme=\"smb\"\nhost=\"nas\"\nport=445\n"
      "user=\"u\"\nfields = { domain = \"W\", share = \"data\" }\n");
  // The fields come out ordered by key, domain before share, so their order in the file does not
  // change the identity.
  EXPECT_EQ(a.network_shares[0].identity(), "smb:u@nas:445#domain=W,share=data");
  EXPECT_EQ(a.network_shares[0].identity(), b.network_shares[0].identity());

  // Only an "@" in the host and a "," in a field value are escaped, "%" with them; every other
  // identity is the plain form, an "@" in the user name included.
  struct Case {
    NetworkShare share;
    const char* identity;
  };
  // The paired rows show what escaping prevents. User a on host b@c and user a@b on host c would
  // both read ftp:a@b@c:21, so the first becomes ftp:a@b%40c:21. Likewise one share value "1,y=2"
  // would look like the two fields share=1 and y=2. A % turns into %25 only inside a host or value
  // that needs the other escape: "50%" stays as it is, while "5%,a" becomes 5%25%2Ca.
  const Case cases[] = {
      {{"L", "ftp", "host", 21, "ann@example.org", {}}, "ftp:ann@example.org@host:21"},
      {{"L", "smb", "fe80::1%eth0", 0, "u", {{"share", "50%"}}}, "smb:u@fe80::1%eth0:0#share=50%"},
      {{"L", "ftp", "b@c", 21, "a", {}}, "ftp:a@b%40c:21"},
      {{"L", "ftp", "c", 21, "a@b", {}}, "ftp:a@b@c:21"},
      {{"L", "ftp", "h%40@x", 21, "", {}}, "ftp:@h%2540%40x:21"},
      {{"L", "smb", "nas", 445, "", {{"share", "1,y=2"}}}, "smb:@nas:445#share=1%2Cy=2"},
      {{"L", "smb", "nas", 445, "", {{"share", "1"}, {"y", "2"}}}, "smb:@nas:445#share=1,y=2"},
      {{"L", "smb", "nas", 445, "", {{"share", "5%,a"}, {"x", "%"}}},
       "smb:@nas:445#share=5%25%2Ca,x=%"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.share.identity(), c.identity);
    // Works out separately which rows need escaping, so that the plain form must equal the
    // identity in exactly the remaining ones.
    const bool escaped = c.share.host.find('@') != std::string::npos ||
                         std::any_of(c.share.fields.begin(), c.share.fields.end(),
                                     [](const auto& f) { return f.second.contains(','); });
    EXPECT_EQ(c.share.unescaped_identity() == c.share.identity(), !escaped) << c.identity;
  }
}

TEST(ConfigSubRecords, EditorPatterns) {
  struct Case {
    const char* pattern;
    const char* mime;
    bool match;
  };
  const Case cases[] = {
      {"*", "image/png", true},           {"*/*", "x/y", true},
      {"text/*", "text/plain", true},     {"text/*", "TEXT/plain", false},
      {"text/plain", "Text/Plain", true}, {"text/plain", "text/html", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(mime_pattern_matches(c.pattern, c.mime), c.match);
}

TEST(ConfigLoad, FinishingAndFailures) {
  TempDir dir;
  ScopedEnv env;
  // HOME has to be set before anything is loaded, because an empty tab list is filled with the
  // home folder.
  env.set("HOME", dir.path().string());
  const std::string home = dir.path().string();
  auto path = dir.path() / "config.toml";
  // Each call replaces the previous text. The temporary stream is closed at the end of its
  // statement, so the content is in the file before load reads it.
  auto load_text = [&](const std::string& text) {
    std::ofstream(path, std::ios::trunc) << text;
    return Config::load(path);
  };
  LogCapture log;

  // No path, a missing file and an empty file are not failures: each gives the defaults, and the
  // log stays empty.
  EXPECT_EQ(Config::load(std::nullopt), Config::defaults());
  EXPECT_EQ(Config::load(dir.path() / "missing.toml"), Config::defaults());
  EXPECT_EQ(load_text(""), Config::defaults());
  EXPECT_EQ(log.out.str(), "");

  // left_path becomes the single left tab because left_tabs is absent, while right_path loses to
  // the right_tabs that are present. Both single-path values are cleared after loading.
  Config old = load_text(
      "left_path = \"/srv\"\nright_tabs = [\"/a\", \"/b\"]\nright_active = 1\n"
      "right_path = \"/ignored\"\n");
  EXPECT_EQ(old.left_tabs, std::vector<std::string>{"/srv"});
  EXPECT_EQ(old.right_tabs, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(old.right_active, 1u);
  EXPECT_FALSE(old.left_path || old.right_path);

  // An index past the end goes back to 0, not to the last tab: right_active = 3 with two tabs
  // gives 0 rather than 1. The empty left list is filled first with the home folder, which leaves
  // index 0 as the valid one.
  Config clamped = load_text(
      "left_tabs = []\nleft_active = 5\nright_tabs = [\"/a\", \"/b\"]\n"
      "right_active = 3\n");
  EXPECT_EQ(clamped.left_tabs, std::vector<std::string>{home});
  EXPECT_EQ(clamped.left_active, 0u);
  EXPECT_EQ(clamped.right_active, 0u);

  // One bad value discards the whole file, so the valid language line is lost with it.
  EXPECT_EQ(load_text("size_decimals = 300\nlanguage = \"pl\"\n"), Config::defaults());
  std::string warning = log.out.str();
  EXPECT_NE(warning.find(" WARN plimbar::config: failed to parse config; using defaults error="),
            std::string::npos)
      << warning;
  // Column 17 is where the value begins: 13 characters of size_decimals, then a blank, the equals
  // sign and another blank.
  EXPECT_NE(warning.find("line 1, column 17"), std::string::npos) << warning;
  EXPECT_NE(warning.find("size_decimals = 300"), std::string::npos) << warning;
  EXPECT_NE(warning.find("path=" + path.string()), std::string::npos);

  // Clearing the stream keeps an earlier warning from satisfying the next search.
  log.out.str("");
  // The byte 0xFF cannot occur in UTF-8. Such a file counts as unreadable, so the warning says
  // "failed to read" where a syntax or type error says "failed to parse".
  EXPECT_EQ(load_text("theme = \"\xff\"\n"), Config::defaults());
  EXPECT_NE(log.out.str().find("failed to read config; using defaults"), std::string::npos);

  log.out.str("");
  // Passing the folder itself makes the read fail with EISDIR, and the system's text for it must
  // reach the warning.
  EXPECT_EQ(Config::load(dir.path()), Config::defaults());
  EXPECT_NE(log.out.str().find("failed to read config; using defaults error=Is a directory"),
            std::string::npos)
      << log.out.str();
}
