// Content tests on several threads against the one-thread mode: the same records in the same
// order, crashes pinned on the crashing file, cancel still prompt.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <nlohmann/json.hpp>

#include "harness.hpp"

namespace {

using namespace search_test;
using Lines = std::vector<std::string>;

const std::string DONE = R"({"v":1,"done":{"reason":"complete"}})";
const char* MANY = "8";  // more test threads than most machines running the tests have cores

std::string request(const std::string& root, const std::string& extra = "") {
  return "{\"root\":" + json_string(root) + extra + "}";
}

std::string checkpoint_line(const std::string& path) {
  return "{\"v\":1,\"checkpoint\":{\"path\":" + json_string(path) + "}}";
}

std::string content(const std::string& query, const std::string& mode,
                    const std::string& flags = "") {
  return R"(,"content":{"query":)" + json_string(query) + R"(,"mode":")" + mode + "\"" + flags +
         "}";
}

// Many small files in wide and deep folders: text with and without the words, binary files,
// empty files, files and folders the unprivileged worker cannot read, a large file whose match
// lies past the first chunk.
void make_tree(const std::string& root) {
  const char* texts[] = {
      "alpha beta\ngamma\n", "Needle in a haystack\n", "no match here\n", "x needle_y\n", "",
      "line one\nneedle\n"};
  for (int d = 0; d < 12; ++d) {
    std::string folder = root + "/wide" + std::to_string(d);
    for (int i = 0; i < 150; ++i) {
      const std::string base = folder + "/f" + std::to_string(i);
      if (i % 17 == 0) {
        write_file(base + ".bin", std::string("\0\x01needle", 8));
      } else {
        write_file(base + ".txt", texts[(i * 7 + d) % 6]);
      }
    }
  }
  std::string deep = root + "/deep";
  for (int level = 0; level < 40; ++level) {
    deep += "/l" + std::to_string(level);
    write_file(deep + "/n.txt", level % 3 ? "needle\n" : "hay\n");
  }
  write_file(root + "/closed/secret.txt", "needle\n");
  ::chmod((root + "/closed").c_str(), 0700);
  write_file(root + "/unreadable.txt", "needle\n");
  ::chmod((root + "/unreadable.txt").c_str(), 0600);
  std::string big(300 * 1024, 'a');
  for (std::size_t i = 80; i < big.size(); i += 81)
    big[i] = '\n';
  write_file(root + "/big.txt", big + "needle\n");
}

TEST(ParallelSearch, SameRecordsInTheSameOrderAsOneThread) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the worker as an unprivileged user";
  TempDir dir;
  const std::string root = dir / "tree";
  make_tree(root);
  const std::string log = dir / "search.log";
  const std::string queries[] = {
      content("needle", "literal"),
      content("needle", "literal", R"(,"whole_word":true,"case_sensitive":true)"),
      content("needle", "literal", R"(,"negative":true)"),
      content("ne+dle$", "regex"),
      content("00 01 6e", "hex"),
      content("needle", "literal") + R"(,"mask":"*.txt","exclude":"l2*")",
  };
  for (const std::string& q : queries) {
    const RunResult one = run_request(request(root, q), {.as_nobody = true, .threads = "1"});
    ASSERT_EQ(one.status, 0) << one.err;
    ASSERT_EQ(one.lines.back(), DONE);
    EXPECT_GT(one.lines.size(), 100u) << q;
    for (const char* threads : {MANY, "3", ""}) {
      const RunResult many = run_request(request(root, q), {.as_nobody = true, .threads = threads});
      EXPECT_EQ(many.status, 0) << many.err;
      EXPECT_EQ(many.lines, one.lines) << q << " with threads=" << threads;
    }
  }
  // Panics in several files: the failed records and the log entries come in walk order too.
  for (int i = 0; i < 5; ++i)
    write_file(root + "/wide" + std::to_string(i * 2) + "/panic-text" + std::to_string(i), "x\n");
  const std::string q = content("x", "literal") + ",\"log_path\":" + json_string(log);
  const RunResult one = run_request(request(root, q), {.bin = SEARCH_FAULTY_BIN, .threads = "1"});
  const std::string one_log = read_file(log);
  ::unlink(log.c_str());
  const RunResult many = run_request(request(root, q), {.bin = SEARCH_FAULTY_BIN, .threads = MANY});
  EXPECT_EQ(many.lines, one.lines);
  const auto failed = std::count_if(many.lines.begin(), many.lines.end(), [](const auto& l) {
    return l.find("\"failed\"") != std::string::npos;
  });
  EXPECT_EQ(failed, 5);
  // Entries differ only in their time stamps and backtraces: compare the headers in order.
  auto headers = [](const std::string& text) {
    Lines out;
    for (std::size_t p = text.find("] panic while scanning "); p != std::string::npos;
         p = text.find("] panic while scanning ", p + 1)) {
      out.push_back(text.substr(p, text.find('\n', p) - p));
    }
    return out;
  };
  EXPECT_EQ(headers(read_file(log)), headers(one_log));
  EXPECT_EQ(headers(one_log).size(), 5u);
}

TEST(ParallelSearch, CrashNamesExactlyTheCrashingFileAndTheRerunGivesTheRest) {
  TempDir dir;
  const std::string root = dir / "tree";
  for (int d = 0; d < 8; ++d) {
    for (int i = 0; i < 250; ++i) {
      write_file(root + "/d" + std::to_string(d) + "/f" + std::to_string(i) + ".txt",
                 i % 2 ? "x\n" : "y\n");
    }
  }
  const RunResult all = run_request(request(root, content("x", "literal")), {.threads = "1"});
  ASSERT_EQ(all.lines.back(), DONE);
  const Lines expected = hits(all);
  ASSERT_EQ(expected.size(), 1000u);

  const struct {
    std::string name;
    int signal;
  } faults[] = {{"abort-here.txt", SIGABRT}, {"segv-here.txt", SIGSEGV}};
  for (const auto& fault : faults) {
    for (const std::string where : {"d0", "d3", "d7"}) {
      const std::string bad = root + "/" + where + "/" + fault.name;
      write_file(bad, "x\n");
      for (const char* threads : {MANY, "1"}) {
        const RunResult r = run_request(request(root, content("x", "literal")),
                                        {.bin = SEARCH_FAULTY_BIN, .threads = threads});
        EXPECT_EQ(r.signal, fault.signal) << bad;
        ASSERT_FALSE(r.lines.empty());
        // The host blames its last checkpoint: it must be the crashing file.
        EXPECT_EQ(r.lines.back(), checkpoint_line(bad)) << "threads=" << threads;
        // Every line before it is a whole record, and every hit reported is a true one.
        for (std::size_t i = 0; i + 1 < r.lines.size(); ++i) {
          const auto j = nlohmann::json::parse(r.lines[i], nullptr, false);
          ASSERT_TRUE(j.is_object()) << r.lines[i];
          EXPECT_TRUE(j.contains("checkpoint") || j.contains("hit")) << r.lines[i];
        }
        for (const auto& h : hits(r))
          EXPECT_TRUE(std::binary_search(expected.begin(), expected.end(), h)) << h;
        // The host's rerun skips that file and gets every other file's hits.
        const RunResult rerun = run_request(
            request(root, content("x", "literal") + ",\"skip_paths\":[" + json_string(bad) + "]"),
            {.bin = SEARCH_FAULTY_BIN, .threads = threads});
        ASSERT_EQ(rerun.lines.back(), DONE);
        EXPECT_EQ(hits(rerun), expected);
      }
      ::unlink(bad.c_str());
    }
  }
}

TEST(ParallelSearch, ClosingStdinEndsARunWhoseTestsAllStall) {
  TempDir dir;
  for (int i = 0; i < 20; ++i)
    write_file(dir / ("tree/slow" + std::to_string(i) + ".txt"), "x\n");
  for (int i = 0; i < 20; ++i)
    write_file(dir / ("tree/fine" + std::to_string(i) + ".txt"), "x\n");
  // Every test thread sleeps 30 s in a slow file; closing stdin after a moment must end the
  // process long before that, with status 0 and no done record.
  const RunResult r =
      run_request(request(dir / "tree", content("x", "literal")),
                  {.bin = SEARCH_FAULTY_BIN, .close_stdin_after_ms = 300, .threads = MANY});
  EXPECT_EQ(r.status, 0);
  for (const auto& line : r.lines)
    EXPECT_NE(line, DONE);
}

}  // namespace
