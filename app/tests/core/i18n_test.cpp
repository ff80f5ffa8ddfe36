/*
 * Tests the translated texts from the parser upwards: bundles built from short inline Fluent
 * texts, then the English and Polish catalogues, then the Localizer that chooses between
 * languages. Formatting gives no value when a message, a reference or an argument is missing, and
 * the Localizer turns that into a fallback from the chosen language to English and then to the
 * bare id. Two tests guard against drift, one between the catalogues and one between the ids used
 * in the sources and those defined.
 */
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "i18n/fluent.hpp"
#include "i18n/localizer.hpp"

using namespace plimbar::i18n;

namespace {

Bundle bundle(std::string_view lang, std::string_view text) {
  auto b = Bundle::parse(lang, text);
  EXPECT_TRUE(b) << (b ? "" : b.error());
  return std::move(*b);
}

// Cuts one message out of the raw catalogue text and collects the names written as `{ $name }`. A
// selector such as `{ $count ->` is not counted, as no brace closes right after the name. The id
// must exist and follow a newline, so a message on the very first line would not be found.
std::set<std::string> variables_of(std::string_view ftl, const std::string& id) {
  std::set<std::string> out;
  std::string text(ftl);
  size_t at = text.find("\n" + id + " =");
  size_t end = text.find('\n', at + 1);
  // Indented and blank lines still belong to the message; the first line that starts otherwise
  // ends it.
  while (end != std::string::npos && end + 1 < text.size() &&
         (text[end + 1] == ' ' || text[end + 1] == '\n')) {
    end = text.find('\n', end + 1);
  }
  std::string body = text.substr(at, end - at);
  std::regex var(R"(\{\s*\$([a-z_]+)\s*\})");
  for (auto it = std::sregex_iterator(body.begin(), body.end(), var); it != std::sregex_iterator();
       ++it) {
    out.insert((*it)[1]);
  }
  return out;
}

}  // namespace

TEST(Fluent, MessagesVariablesReferencesAndBlocks) {
  Bundle b = bundle("en", R"(# comment
## section
hello = Hello, { $name }!
tight = Preview: {$example}
ref = { hello } Again.
broken-ref = { missing-message }
literal = { "{" }braces{ "}" } and { 42 }
block =
    First line
      indented

    after a blank line
tail = one
    two
)");
  struct Case {
    const char* id;
    FluentArgs args;
    std::optional<std::string> text;
  };
  // For `block` the indent shared by its lines is removed, while the two extra spaces and the
  // blank line inside are kept.
  const Case cases[] = {
      {"hello", {{"name", "a.txt"}}, "Hello, a.txt!"},  // no isolation marks
      {"hello", {}, std::nullopt},                      // a missing variable fails
      {"tight", {{"example", "1.5 GiB"}}, "Preview: 1.5 GiB"},
      {"ref", {{"name", "x"}}, "Hello, x! Again."},
      {"broken-ref", {}, std::nullopt},
      {"literal", {}, "{braces} and 42"},
      {"block", {}, "First line\n  indented\n\nafter a blank line"},
      {"tail", {}, "one\ntwo"},
      {"nope", {}, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(b.format(c.id, c.args), c.text) << c.id;
  EXPECT_EQ(b.message_ids(), (std::vector<std::string>{"hello", "tight", "ref", "broken-ref",
                                                       "literal", "block", "tail"}));
}

TEST(Fluent, PluralSelection) {
  const char* ftl = R"(files = { $count ->
    [0] No files
    [one] One file
    [few] { $count } pliki
    [many] { $count } plików
   *[other] { $count } files
}
)";
  Bundle en = bundle("en", ftl);
  Bundle pl = bundle("pl", ftl);
  struct Case {
    const Bundle* b;
    const char* count;
    const char* text;
  };
  // An exact key beats a category, so English 0 takes `[0]`. English has no "few", so 2 falls to
  // the starred variant. In Polish 22 is few but 12 and 111 are many, and a fraction is other. The
  // text x has no category and also gets the starred variant.
  const Case cases[] = {
      {&en, "0", "No files"},     {&en, "1", "One file"},    {&en, "2", "2 files"},
      {&en, "1.5", "1.5 files"},  {&pl, "1", "One file"},    {&pl, "3", "3 pliki"},
      {&pl, "22", "22 pliki"},    {&pl, "12", "12 plików"},  {&pl, "5", "5 plików"},
      {&pl, "111", "111 plików"}, {&pl, "1.5", "1.5 files"}, {&pl, "x", "x files"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.b->format("files", {{"count", c.count}}), c.text)
        << c.b->language() << " " << c.count;
  }
  EXPECT_EQ(plural_category("pl", "24"), "few");
  EXPECT_EQ(plural_category("en", "abc"), std::nullopt);
}

TEST(Fluent, SyntaxErrors) {
  // In turn: no id, no equals sign, an unclosed brace, a stray brace, a selector without a starred
  // default, an empty message, a term reference and a duplicate id.
  for (const char* bad :
       {"= no id\n", "id value\n", "id = { $x\n", "id = a } b\n", "id = { $x ->\n    [a] A\n}\n",
        "id =\n", "id = { -term }\n", "a = 1\na = 2\n"}) {
    EXPECT_FALSE(Bundle::parse("en", bad)) << bad;
  }
  EXPECT_NE(Bundle::parse("en", "a = 1\na = 2\n").error().find("defined twice"), std::string::npos);
}

TEST(Catalogues, CompleteInBothLanguagesWithTheSameArguments) {
  Bundle en = build_bundle("en", english_catalogue());
  Bundle pl = build_bundle("pl", polish_catalogue());
  ASSERT_EQ(en.message_ids(), pl.message_ids());
  // Adding or removing a message means changing this number along with both catalogues.
  EXPECT_EQ(en.message_ids().size(), 370u);
  EXPECT_TRUE(english_catalogue().starts_with("# English\n"));
  for (const auto& id : en.message_ids()) {
    auto vars = variables_of(english_catalogue(), id);
    EXPECT_EQ(vars, variables_of(polish_catalogue(), id)) << id;
    FluentArgs args;
    // X is not a number, so a message that selects on a count is tried only in its default
    // variant.
    for (const auto& v : vars)
      args[v] = "X";
    auto e = en.format(id, args);
    auto p = pl.format(id, args);
    ASSERT_TRUE(e && p) << id;
    EXPECT_FALSE(e->empty() || p->empty()) << id;
  }
  FluentArgs name{{"name", "a.txt"}};
  EXPECT_EQ(en.format("editor-file", name), "File: a.txt");
  EXPECT_EQ(pl.format("editor-file", name), "Plik: a.txt");
  EXPECT_EQ(en.format("conflict-title-n", {{"index", "1"}, {"total", "3"}}),
            "Target already exists  (1 of 3)");
  EXPECT_EQ(pl.format("copy-suffix"), "kopia");
  EXPECT_TRUE(en.format("alert-trash-denied-body-macos")
                  ->starts_with("Reading the trash directories was not permitted.\n\nAllow"));
}

TEST(Catalogues, EveryIdUsedInTheCodeExists) {
  // Finds ids written as literals in tr and tr_args calls, even after a line break; ids passed in
  // variables are not seen. The `re` delimiter is needed because the pattern itself contains a
  // parenthesis followed by a quote.
  Bundle en = build_bundle("en", english_catalogue());
  std::regex use(R"re(\btr(?:_args)?\(\s*"([a-z0-9-]+)")re");
  int files = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(
           std::filesystem::path(PLIMBAR_SOURCE_DIR) / "app" / "src")) {
    auto ext = e.path().extension();
    if (ext != ".cpp" && ext != ".hpp") continue;
    ++files;
    std::ifstream in(e.path());
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    for (auto it = std::sregex_iterator(text.begin(), text.end(), use);
         it != std::sregex_iterator(); ++it) {
      EXPECT_TRUE(en.has_message((*it)[1].str())) << (*it)[1] << " in " << e.path();
    }
  }
  // Without this check a folder with no sources in it would pass.
  EXPECT_GT(files, 0);
}

TEST(Localizer, FallsBackToEnglishThenToTheId) {
  Localizer l{bundle("en", "only-en = English only\nboth = Both { $error }\n"),
              bundle("pl", "both = Oba { $error }\n"), true};
  EXPECT_EQ(l.lookup("both", make_args({{"error", "x"}})), "Oba x");
  EXPECT_EQ(l.lookup("only-en", {}), "English only");
  EXPECT_EQ(l.lookup("neither", {}), "neither");
  EXPECT_EQ(l.lookup("both", {}), "both");  // missing argument in both languages
  // When an argument is given twice, the last value wins.
  EXPECT_EQ(l.lookup("both", make_args({{"error", "a"}, {"error", "b"}})), "Oba b");
}

namespace {

// Steps through the process-wide localizer from unset to set and exits with the number of the
// first step that went wrong, or 0.
[[noreturn]] void localizer_life_then_exit() {
  // Entries in braces are evaluated from left to right, so these calls run in the order written
  // while the array is built, before the loop compares anything. The second init_localizer must be
  // refused and leave Polish in place, which the entry after it shows.
  const struct {
    std::string got;
    std::string want;
  } steps[] = {
      {tr("button-ok"), "button-ok"},
      {init_localizer("PL") ? "set" : "refused", "set"},
      {init_localizer("en") ? "set" : "refused", "refused"},
      {tr("button-cancel"), "Anuluj"},
      {tr_args("update-failed", {{"error", "boom"}}), "Aktualizacja nie powiodła się: boom"},
      {tr_args("update-failed", {}), "update-failed"},
      {tr("no-such-id"), "no-such-id"},
  };
  int code = 0;
  for (const auto& step : steps) {
    ++code;
    if (step.got != step.want) {
      std::fprintf(stderr, "step %d: got '%s'\n", code, step.got.c_str());
      // _Exit runs no exit handlers or static destructors, so nothing can change the code on the
      // way out: a wrong "Anuluj", the fourth entry, gives 4.
      std::_Exit(code);
    }
  }
  std::_Exit(0);
}

}  // namespace

// The process-wide one: ids until it is set, then the chosen language; set only once. Other
// tests in this binary set it too, so this runs in a fresh copy of the test program (the
// "threadsafe" death-test style starts the binary anew for just this test).
TEST(Localizer, ProcessWideLifeInAFreshProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(localizer_life_then_exit(), ::testing::ExitedWithCode(0), "");
}
