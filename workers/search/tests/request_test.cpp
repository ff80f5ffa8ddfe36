/*
 * Feeds request texts to parse_search_manifest and checks either the fields of the parsed request
 * or the text of its error. The accepted forms fix what may be left out, repeated or written as an
 * array. The rejected ones fix the wording and the position that come with a refusal. No file or
 * process is involved, so a failure here points at the parser alone.
 */
#include <gtest/gtest.h>

#include "request.hpp"

namespace {

using plimbar::search::parse_search_manifest;
using plimbar::search::QueryMode;

// The array form goes by position: v, root, mask, exclude, follow_symlinks, content, then two more
// that may be left out. An unknown key may be repeated, here "x", while a known one may not.
TEST(ParseSearchManifest, AcceptedForms) {
  const struct {
    const char* name;
    const char* json;
    const char* root;
    bool has_content;
    // Compared only when has_content is true; in the other rows it is a filler.
    QueryMode mode;
    std::uint32_t v;
  } cases[] = {
      {"only root", R"({"root":"/r"})", "/r", false, QueryMode::Literal, 1},
      {"version not compared", R"({"v":7,"root":"/r"})", "/r", false, QueryMode::Literal, 7},
      {"largest version", R"({"v":4294967295,"root":"/r"})", "/r", false, QueryMode::Literal,
       4294967295u},
      {"unknown nested keys skipped",
       R"({"x":[1,{"y":[null,{"z":{}}]}],"root":"/r","x":"again","log_path":null})", "/r", false,
       QueryMode::Literal, 1},
      {"content null", R"({"root":"/r","content":null})", "/r", false, QueryMode::Literal, 1},
      {"mode as a one-key object", R"({"root":"/r","content":{"mode":{"hex":null},"query":"00"}})",
       "/r", true, QueryMode::Hex, 1},
      {"array forms with defaults", R"([3,"/a",""," ",false,["q","regex"]])", "/a", true,
       QueryMode::Regex, 3},
      {"whitespace around", " \n{\"root\" : \"/r\"}\n\t ", "/r", false, QueryMode::Literal, 1},
  };
  for (const auto& c : cases) {
    const auto m = parse_search_manifest(c.json);
    // The message is built only when the check fails, so error() is not called on a parsed
    // request.
    ASSERT_TRUE(m.has_value()) << c.name << ": " << m.error();
    EXPECT_EQ(m->root, c.root) << c.name;
    EXPECT_EQ(m->v, c.v) << c.name;
    EXPECT_EQ(m->content.has_value(), c.has_content) << c.name;
    if (c.has_content) {
      EXPECT_EQ(m->content->mode, c.mode) << c.name;
    }
  }
}

// Each optional field gets a value other than its default, and the keys come out of order, so a
// field that is ignored or tied to its place would show.
TEST(ParseSearchManifest, EveryFieldIsRead) {
  const auto m = parse_search_manifest(
      R"({"log_path":"/l","skip_paths":["/s1","/s2"],"content":{"negative":true,"whole_word":true,
          "case_sensitive":true,"mode":"literal","query":"q"},"follow_symlinks":true,
          "exclude":"e","mask":"m","root":"/r","v":2})");
  ASSERT_TRUE(m.has_value()) << m.error();
  EXPECT_EQ(m->mask, "m");
  EXPECT_EQ(m->exclude, "e");
  EXPECT_TRUE(m->follow_symlinks);
  EXPECT_EQ(m->skip_paths, (std::vector<std::string>{"/s1", "/s2"}));
  EXPECT_EQ(m->log_path, "/l");
  ASSERT_TRUE(m->content);
  EXPECT_EQ(m->content->query, "q");
  EXPECT_TRUE(m->content->case_sensitive && m->content->whole_word && m->content->negative);
}

TEST(ParseSearchManifest, ErrorsNameTheProblemAndWhereReadingStopped) {
  const struct {
    const char* json;
    // A part of the message, not all of it; the position is checked apart. null is refused for
    // root and mask, though content and log_path accept it. 4294967296 is one above the largest
    // version. In the two-line case "mask":5 fills columns 1 to 8, so column 9 is just past the
    // value.
    const char* says;
  } cases[] = {
      {R"({"root":"/a","root":"/b"})", "duplicate field `root`"},
      {R"({"root":"/r","content":{"query":"a","query":"b","mode":"hex"}})",
       "duplicate field `query`"},
      {R"({})", "missing field `root`"},
      {R"({"root":"/r","content":{"mode":"hex"}})", "missing field `query`"},
      {R"({"root":null})", "expected a UTF-8 path string"},
      {R"({"root":"/r","v":-1})", "expected u32"},
      {R"({"root":"/r","v":4294967296})", "expected u32"},
      {R"({"root":"/r","v":"1"})", "expected u32"},
      {R"({"root":"/r","mask":null})", "expected a string"},
      {R"({"root":"/r","follow_symlinks":1})", "expected a boolean"},
      {R"({"root":"/r","skip_paths":"/x"})", "expected a sequence"},
      {R"({"root":"/r","skip_paths":[1]})", "expected a UTF-8 path string"},
      {R"({"root":"/r","log_path":false})", "expected a UTF-8 path string"},
      {R"({"root":"/r","content":{"query":"a","mode":"hex","negative":null}})",
       "expected a boolean"},
      {R"({"root":"/r","content":"x"})", "expected struct ContentQuery"},
      {R"("x")", "expected struct SearchManifest"},
      {R"({"root":"/r","content":{"query":"a","mode":"Literal"}})",
       "unknown variant `Literal`, expected one of `literal`, `regex`, `hex`"},
      {R"([1])", "invalid length 1, expected struct SearchManifest with 8 elements"},
      {R"({"root":"/r","content":["q"]})",
       "invalid length 1, expected struct ContentQuery with 5 elements"},
      {R"({"root":"/r"} {})", "expected end of input"},
      {"{\"root\":\"/r\",\n\"mask\":5}", "at line 2 column 9"},
      {"not json", "at line 1 column"},
      {"{\"root\":\"\xFF\"}", "at line 1 column"},
  };
  for (const auto& c : cases) {
    const auto m = parse_search_manifest(c.json);
    ASSERT_FALSE(m.has_value()) << c.json;
    EXPECT_NE(m.error().find(c.says), std::string::npos) << c.json << " -> " << m.error();
    // Holds for missing fields and wrong types as well, not just for broken JSON.
    EXPECT_NE(m.error().find(" at line "), std::string::npos) << m.error();
  }
}

TEST(ParseSearchManifest, DeepNestingIsAnErrorNotACrash) {
  // The brackets balance, so the text is well-formed JSON and its depth is the only reason to
  // refuse it. They sit under an unknown key, so skipping a value must be limited too; unlimited
  // recursion could exhaust the stack.
  const std::string deep =
      R"({"root":"/r","x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_FALSE(parse_search_manifest(deep).has_value());
}

}  // namespace
