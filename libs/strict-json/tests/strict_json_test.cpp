/*
 * Checks the reader from text to error message. Tables of small documents go through parse, then
 * through read_u64, collect or refuse_repeated_keys, and failures are compared after with_position
 * has added the line and column.
 */
#include <gtest/gtest.h>

#include <strict_json/strict_json.hpp>

#include <string>

namespace sj = plimbar::strict_json;

namespace {

TEST(StrictJson, DocumentsAndTheirFaults) {
  struct Case {
    std::string input;
    std::string error;  // empty: parses; otherwise a part of the positioned error text
  };
  // The 200 nested arrays are well formed and fail only on the depth limit of 128. The lone FF
  // byte is not valid UTF-8.
  const Case cases[] = {
      {R"({"a":1})", ""},
      {"  [1, 2]\n\t ", ""},
      {R"({"a":1} x)", "at line 1 column"},
      {R"({"a":1}{})", "at line 1 column"},
      {"", "at line 1 column 0"},
      {"{\n\"a\": tru}", "at line 2 column"},
      {std::string(200, '[') + std::string(200, ']'), "recursion limit exceeded"},
      {"\"\xFF\"", "at line 1 column"},
  };
  for (const auto& c : cases) {
    auto v = sj::parse(c.input);
    if (c.error.empty()) {
      EXPECT_TRUE(v.has_value()) << c.input;
    } else {
      // The assertion guards the v.error() call below, which needs a failed result.
      ASSERT_FALSE(v.has_value()) << c.input;
      EXPECT_NE(sj::with_position(c.input, v.error()).find(c.error), std::string::npos)
          << sj::with_position(c.input, v.error());
    }
  }
}

TEST(StrictJson, IntegersStayExact) {
  struct Case {
    std::string input;
    bool ok;
    std::uint64_t value;
  };
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so it would come back changed if it
  // passed through one. 1.0 and 1e3 are whole in value but written as floating point, and so are
  // refused.
  const Case cases[] = {
      {"18446744073709551615", true, 18446744073709551615ULL},
      {"9007199254740993", true, 9007199254740993ULL},
      {"0", true, 0},
      {"18446744073709551616", false, 0},
      {"-1", false, 0},
      {"1.0", false, 0},
      {"1e3", false, 0},
      {"\"5\"", false, 0},
  };
  for (const auto& c : cases) {
    auto v = sj::parse(c.input);
    // Every row is valid JSON; a refusal has to come from read_u64.
    ASSERT_TRUE(v.has_value()) << c.input;
    std::uint64_t out = 0;
    auto r = sj::read_u64(*v, out);
    EXPECT_EQ(r.has_value(), c.ok) << c.input;
    if (c.ok) {
      EXPECT_EQ(out, c.value) << c.input;
    }
  }
}

TEST(StrictJson, RepeatedKeysAreRefused) {
  static constexpr std::string_view KEYS[] = {"a", "b"};
  struct Case {
    std::string input;
    std::string collect_error;  // from collect (known keys only)
    std::string repeats_error;  // from refuse_repeated_keys (every key)
  };
  // In the second row the repeated key ends at byte 10, which becomes the column. collect skips
  // the unknown `x`, so only refuse_repeated_keys reports it.
  const Case cases[] = {
      {R"({"a":1,"b":2})", "", ""},
      {R"({"a":1,"a":2})", "duplicate field `a` at line 1 column 10", "duplicate field `a`"},
      {R"({"x":1,"x":2})", "", "duplicate field `x` at line 1 column 10"},
  };
  for (const auto& c : cases) {
    auto v = sj::parse(c.input);
    ASSERT_TRUE(v.has_value()) << c.input;
    auto slots = sj::collect(*v, KEYS, "T", false);
    // Success is turned into an empty text, so one comparison covers both outcomes.
    EXPECT_EQ(slots ? std::string() : sj::with_position(c.input, slots.error()), c.collect_error);
    auto r = sj::refuse_repeated_keys(*v);
    if (c.repeats_error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.input;
    } else {
      ASSERT_FALSE(r.has_value()) << c.input;
      EXPECT_NE(sj::with_position(c.input, r.error()).find(c.repeats_error), std::string::npos);
    }
  }
}

// The same array is refused without allow_array. With it, items fill the slots in the order of
// KEYS, so slot 1, for "b", holds 2.
TEST(StrictJson, ArraysOnlyWhereAllowed) {
  static constexpr std::string_view KEYS[] = {"a", "b"};
  auto v = sj::parse("[1, 2]");
  ASSERT_TRUE(v.has_value());
  EXPECT_FALSE(sj::collect(*v, KEYS, "T", false).has_value());
  auto slots = sj::collect(*v, KEYS, "T", true, 1);
  ASSERT_TRUE(slots.has_value());
  EXPECT_EQ((*slots)[1]->u, 2u);
}

}  // namespace
