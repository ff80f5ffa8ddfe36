// The worker as the host runs it: a request file, a held-open stdin and piped records.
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

// Record that ends a run nobody cut short. It also follows the error record of a rejected request;
// a crash or a closed stdin leaves it out. Tests compare it as plain text, so key order and
// spacing count.
const std::string DONE = R"({"v":1,"done":{"reason":"complete"}})";

// Only root is escaped. extra is pasted in as raw JSON before the closing brace, so when it is not
// empty it must begin with a comma: root /t and extra ,"mask":"*.md" give
// {"root":"/t","mask":"*.md"}.
std::string request(const std::string& root, const std::string& extra = "") {
  return "{\"root\":" + json_string(root) + extra + "}";
}

std::string hit_line(const std::string& path) {
  return "{\"v\":1,\"hit\":{\"path\":" + json_string(path) + "}}";
}

// kind must stay before msg, because the result is matched against the worker's line character by
// character.
std::string error_line(const std::string& kind, const std::string& msg) {
  return "{\"v\":1,\"error\":{\"kind\":" + json_string(kind) + ",\"msg\":" + json_string(msg) +
         "}}";
}

// Single quotes keep spaces, $ and * from the shell. s must not hold a single quote itself, since
// that would end the quoting early.
std::string quote_for_shell(const std::string& s) {
  return "'" + s + "'";
}

// Status 2 stands for a command line without a usable --manifest, status 3 for a request file that
// could not be read. The joined form --manifest=x is not recognised, so it counts as missing.
TEST(WorkerProcess, CommandLineAndRequestFailures) {
  TempDir dir;
  const struct {
    std::vector<std::string> args;
    int status;
    const char* err;
  } cases[] = {
      {{}, 2, "plimbar_search: missing --manifest <path>\n"},
      {{"--manifest"}, 2, "plimbar_search: missing --manifest <path>\n"},
      {{"--manifest=x", "y"}, 2, "plimbar_search: missing --manifest <path>\n"},
      {{"--manifest", dir / "missing.json"},
       3,
       "plimbar_search: failed to read manifest: No such file or directory (os error 2)\n"},
      {{"--manifest", dir.path()},
       3,
       "plimbar_search: failed to read manifest: Is a directory (os error 21)\n"},
  };
  for (const auto& c : cases) {
    const RunResult r = run_worker({.args = c.args});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    // These failures come before any record, so the host learns of them from the status and stderr
    // alone, without even a done record.
    EXPECT_TRUE(r.lines.empty());
  }
  // The last case names this folder as the request file. A request is deleted once read, so this
  // checks that a failed read leaves the folder in place.
  EXPECT_TRUE(std::filesystem::exists(dir.path()));
}

TEST(WorkerProcess, RequestIsDeletedAfterReading) {
  TempDir dir;
  write_file(dir / "tree/a.txt", "");
  // Both rounds write the same file name, so the second also shows that a fresh request can follow
  // a deleted one.
  for (const auto& [body, status] :
       {std::pair{std::string("not json"), 3}, std::pair{request(dir / "tree"), 0}}) {
    const std::string file = dir / "manifest.json";
    write_file(file, body);
    // The first --manifest counts. The words after its value change nothing, not even a second
    // --manifest.
    const RunResult r = run_worker({.args = {"--manifest", file, "ignored", "--manifest", "x"}});
    EXPECT_EQ(r.status, status) << r.err;
    // The file must go even when its content does not parse, not just after a run that succeeds.
    EXPECT_FALSE(std::filesystem::exists(file));
    if (status == 3) {
      EXPECT_TRUE(r.err.starts_with("plimbar_search: failed to read manifest: ")) << r.err;
      EXPECT_NE(r.err.find("at line 1 column"), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(r.lines, (Lines{hit_line(dir / "tree/a.txt"), DONE}));
    }
  }
  EXPECT_TRUE(std::filesystem::exists(dir.path()));
}

TEST(WorkerProcess, GoldenRecordsAndEscapes) {
  TempDir dir;
  // One name with everything the record writer has to decide on: a quote, a backslash, a tab, the
  // control bytes 1B and 7F, and a two-byte UTF-8 letter.
  const std::string odd = dir / "q\"b\\t\tesc\x1b\x7f\xC3\xA9.txt";
  write_file(odd, "");
  // The root is the file itself, so the run has a single candidate and needs no walk to find it.
  const RunResult r = run_request(request(odd));
  EXPECT_EQ(r.status, 0);
  const std::string expected = "{\"v\":1,\"hit\":{\"path\":\"" + dir.path() +
                               "/q\\\"b\\\\t\\tesc\\u001b\x7f\xC3\xA9.txt\"}}";
  EXPECT_EQ(r.lines, (Lines{expected, DONE}));
}

// These requests parse, but their values are refused. The mask is checked before the content
// query: the case with both a bad mask and an empty query reports invalid_mask. A bad exclude list
// shares the kind and wording of a bad mask. Spaces in a hex query do not count, so "dead b" is
// five digits, an odd number, and two spaces are an empty query.
TEST(WorkerProcess, RejectedRequestsEndWithErrorAndDone) {
  TempDir dir;
  const std::string root = dir.path();
  const struct {
    std::string extra;
    std::string kind;
    std::string msg;
  } cases[] = {
      {R"(,"mask":" ")", "invalid_mask", "could not parse the file mask:  "},
      {R"(,"mask":";")", "invalid_mask", "could not parse the file mask: ;"},
      {R"(,"mask":"[a")", "invalid_mask", "could not parse the file mask: [a"},
      {R"(,"mask":"*","exclude":"{x")", "invalid_mask", "could not parse the file mask: {x"},
      {R"(,"mask":"[a","content":{"query":"","mode":"literal"})", "invalid_mask",
       "could not parse the file mask: [a"},
      {R"(,"content":{"query":"","mode":"literal"})", "invalid_content_query",
       "literal query is empty"},
      {R"(,"content":{"query":"","mode":"regex"})", "invalid_content_query",
       "regex query is empty"},
      {R"(,"content":{"query":"  ","mode":"hex"})", "invalid_content_query", "hex query is empty"},
      {R"(,"content":{"query":"dead b","mode":"hex"})", "invalid_content_query",
       "hex query must be an even-length [0-9a-fA-F] sequence"},
      {R"(,"content":{"query":"a(","mode":"regex"})", "invalid_content_query",
       "invalid regex: missing ): a("},
  };
  for (const auto& c : cases) {
    const RunResult r = run_request(request(root, c.extra));
    // Unlike an unreadable request file, a rejected one is a normal end for the process: the
    // refusal travels in the records, so the status stays 0.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.lines, (Lines{error_line(c.kind, c.msg), DONE})) << c.extra;
  }
}

TEST(WorkerProcess, RootThatCannotBeSearchedIsAnError) {
  TempDir dir;
  // The link exists but its target does not. The expected "No such file" therefore shows that the
  // root is resolved through the link, not just looked up by name.
  ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (dir / "broken").c_str()), 0);
  for (const std::string& root : {dir / "missing", dir / "broken"}) {
    const RunResult r = run_request(request(root));
    // Fatal on purpose, because the checks below index both lines.
    ASSERT_EQ(r.lines.size(), 2u);
    EXPECT_EQ(r.lines[0],
              error_line("invalid_root", "could not read the search root: " + root +
                                             ": No such file or directory (os error 2)"));
    EXPECT_EQ(r.lines[1], DONE);
  }
}

// One tree serves every case, so each entry is there to be wrongly reported by some careless rule:
// links to files and folders, a loop, a dead link and a pipe, several of them with names that
// match *.txt.
TEST(WorkerProcess, WalkFiltersAndLinks) {
  TempDir dir;
  const std::string t = dir / "t";
  write_file(t + "/a.txt", "x");
  write_file(t + "/b.md", "x");
  write_file(t + "/c.rs", "x");
  write_file(t + "/sub/d.txt", "x");
  write_file(t + "/node_modules/e.txt", "x");
  // A plain file with the name that one case excludes. It is absent from that case's hits, so
  // exclusion applies to files as well as folders.
  write_file(t + "/sub/node_modules", "a file of that name");
  write_file(dir / "outside/f.txt", "x");
  ASSERT_EQ(::symlink((t + "/a.txt").c_str(), (t + "/link.txt").c_str()), 0);
  // The target lies outside the root. Its f.txt is expected only with follow_symlinks, and then
  // under the link's path, not the target's.
  ASSERT_EQ(::symlink((dir / "outside").c_str(), (t + "/dirlink").c_str()), 0);
  // Points back at t. When links are followed the walk has to notice the cycle; no path through
  // sub/loop is among the expected hits.
  ASSERT_EQ(::symlink("..", (t + "/sub/loop").c_str()), 0);
  // Matches *.txt but leads nowhere, so it is no hit even when links are followed.
  ASSERT_EQ(::symlink("nowhere", (t + "/broken.txt").c_str()), 0);
  // A name match is not enough: a pipe is not a regular file and must stay out of the hits.
  ASSERT_EQ(::mkfifo((t + "/fifo.txt").c_str(), 0644), 0);
  // A root that links to a folder is walked without follow_symlinks, and hits keep the link's
  // path. A root that links to a file, as in the next line, gives a hit only with follow_symlinks.
  ASSERT_EQ(::symlink(t.c_str(), (dir / "rootlink").c_str()), 0);
  ASSERT_EQ(::symlink((t + "/a.txt").c_str(), (dir / "filelink.txt").c_str()), 0);

  const struct {
    std::string req;
    Lines hits;
  } cases[] = {
      {request(t, R"(,"mask":"*.txt; *.md")"),
       {t + "/a.txt", t + "/b.md", t + "/node_modules/e.txt", t + "/sub/d.txt"}},
      {request(t, R"(,"mask":"*.TXT")"), {}},
      {request(t, R"(,"mask":"sub/*.txt")"), {}},
      {request(t, R"(,"exclude":"node_modules; *.rs")"),
       {t + "/a.txt", t + "/b.md", t + "/sub/d.txt"}},
      {request(t + "/node_modules", R"(,"exclude":"node_modules")"), {t + "/node_modules/e.txt"}},
      {request(t, R"(,"mask":"*.txt","follow_symlinks":true)"),
       {t + "/a.txt", t + "/dirlink/f.txt", t + "/link.txt", t + "/node_modules/e.txt",
        t + "/sub/d.txt"}},
      {request(dir / "rootlink", R"(,"mask":"d.txt")"), {dir / "rootlink/sub/d.txt"}},
      {request(t + "/", R"(,"mask":"d.txt")"), {t + "/sub/d.txt"}},
      {request(t + "/a.txt", R"(,"exclude":"a.txt")"), {t + "/a.txt"}},
      {request(t + "/a.txt", R"(,"mask":"*.md")"), {}},
      {request(dir / "filelink.txt"), {}},
      {request(dir / "filelink.txt", R"(,"follow_symlinks":true)"), {dir / "filelink.txt"}},
      {request(t, R"(,"mask":"*.txt","skip_paths":[")" + dir.path() + R"(//t/./sub/d.txt",")" + t +
                      R"(/node_modules"])"),
       {t + "/a.txt", t + "/node_modules/e.txt"}},
  };
  for (const auto& c : cases) {
    const RunResult r = run_request(c.req);
    EXPECT_EQ(r.status, 0);
    // Fatal, since back() on an empty list is undefined.
    ASSERT_FALSE(r.lines.empty());
    EXPECT_EQ(r.lines.back(), DONE) << c.req;
    EXPECT_EQ(hits(r), c.hits) << c.req;
  }
}

TEST(WorkerProcess, NamesThatAreNotUtf8AreNeverReported) {
  TempDir dir;
  write_file(dir / "ok.txt", "");
  write_file(dir / "bad\xFF.txt", "");
  // A bad byte in a folder's name hides the whole folder: inner.txt has a good name, yet its path
  // could not be written as a UTF-8 record.
  write_file(dir /
                 "bad\xFE"
                 "dir/inner.txt",
             "");
  write_file(dir / "good/x.txt", "");
  const RunResult r = run_request(request(dir.path(), R"(,"mask":"*.txt")"));
  EXPECT_EQ(hits(r), (Lines{dir / "good/x.txt", dir / "ok.txt"}));
  // Exclusion sees the name with U+FFFD in place of the bad byte.
  const RunResult ex = run_request(request(dir.path(), ",\"exclude\":\"bad\xEF\xBF\xBD*\""));
  EXPECT_EQ(hits(ex), (Lines{dir / "good/x.txt", dir / "ok.txt"}));
}

TEST(WorkerProcess, UnreadableFolderIsPassedOver) {
  // Root passes permission checks, so the closed folder would be readable to it; and only root can
  // start the worker as another user.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the worker as an unprivileged user";
  TempDir dir;
  write_file(dir / "open/a.txt", "");
  write_file(dir / "closed/b.txt", "");
  ::chmod((dir / "closed").c_str(), 0700);
  const RunResult r = run_request(request(dir.path()), {.as_nobody = true});
  EXPECT_EQ(r.status, 0) << r.err;
  // The closed folder leaves no hit and does not stop the walk, so the rest of the tree is still
  // reported.
  EXPECT_EQ(hits(r), (Lines{dir / "open/a.txt"}));
  EXPECT_EQ(r.lines.back(), DONE);
  // The same folder as the root is an error, not an empty result.
  const RunResult root = run_request(request(dir / "closed"), {.as_nobody = true});
  ASSERT_EQ(root.lines.size(), 2u);
  EXPECT_NE(root.lines[0].find("\"invalid_root\""), std::string::npos);
  // Error 13 is EACCES. It shows that the root was refused for its permissions and not taken for a
  // missing path.
  EXPECT_NE(root.lines[0].find("(os error 13)"), std::string::npos);
}

// A mixed tree: text files with and without the words, binary files, nested folders.
void make_mixed_tree(const std::string& root) {
  // Chosen to tell the options apart: "needles" and "needle_y" contain the word but are not whole
  // words, "needle." is one, and "NEEDLE" needs a search that ignores case. The empty text counts
  // as a file without the word.
  const char* texts[] = {"alpha beta\ngamma\n", "Needle in a haystack\n", "needles everywhere\n",
                         "no match here\n",     "x needle_y\n",           "NEEDLE\n",
                         "the needle.\n",       "line one\nline two\n",   "",
                         "numbers 123 456\n"};
  for (int d = 0; d < 6; ++d) {
    // Odd folders nest two levels deeper, as d1/deep/er, so the walk has to descend.
    const std::string folder = root + "/d" + std::to_string(d) + (d % 2 ? "/deep/er" : "");
    for (int i = 0; i < 40; ++i) {
      const std::string base = folder + "/f" + std::to_string(i);
      // Adding d shifts the texts from folder to folder: f1.txt holds text 1 in d0 and text 2 in
      // d1, so a name does not settle the content.
      write_file(base + (i % 3 ? ".txt" : ".log"), texts[(i + d) % 10]);
      // The length is given because the data starts with a NUL, at which a plain C string would
      // end: 2 bytes and the 6 letters make 8. Text searches must pass these files over although
      // they contain the word; the hex search must find them.
      if (i % 7 == 0) write_file(base + ".bin", std::string("\0\x01needle", 8));
    }
  }
}

// The expected sets come from find and grep instead of a list kept by hand. -I makes grep skip
// binary files as the text searches do, and -a makes it read them as the hex search does.
TEST(WorkerProcess, ResultSetsAgreeWithFindAndGrep) {
  TempDir dir;
  const std::string root = dir / "tree";
  make_mixed_tree(root);
  const std::string q = quote_for_shell(root);
  const struct {
    std::string extra;
    std::string command;
  } cases[] = {
      {R"(,"mask":"*.txt")", "find " + q + " -type f -name '*.txt'"},
      {R"(,"mask":"f1*.log; *.bin")",
       "find " + q + " -type f \\( -name 'f1*.log' -o -name '*.bin' \\)"},
      {R"(,"content":{"query":"needle","mode":"literal"})", "grep -rliI needle " + q},
      {R"(,"content":{"query":"needle","mode":"literal","case_sensitive":true})",
       "grep -rlI needle " + q},
      {R"(,"content":{"query":"needle","mode":"literal","whole_word":true})",
       "grep -rliwI needle " + q},
      {R"(,"content":{"query":"ne+dl[e]s?$","mode":"regex"})", "grep -rliIE 'ne+dl[e]s?$' " + q},
      {R"(,"content":{"query":"^line","mode":"regex","case_sensitive":true})",
       "grep -rlIE '^line' " + q},
      {R"(,"content":{"query":"00 01 6e","mode":"hex"})", "grep -rlaP '\\x00\\x01n' " + q},
  };
  for (const auto& c : cases) {
    const RunResult r = run_request(request(root, c.extra));
    EXPECT_EQ(r.lines.back(), DONE);
    const Lines expected = shell_lines(c.command);
    // A mistyped command would print nothing, and an empty list could agree with an equally empty
    // result; this rules that out.
    EXPECT_FALSE(expected.empty()) << c.command;
    EXPECT_EQ(hits(r), expected) << c.extra;
  }
  // Negative: every text file without the word (grep lists binary files too; drop them).
  Lines expected;
  for (const auto& p : shell_lines("grep -rLi needle " + q)) {
    if (!p.ends_with(".bin")) expected.push_back(p);
  }
  // The empty files belong in this result too, because grep -L lists them as files without a
  // match.
  const RunResult neg = run_request(
      request(root, R"(,"content":{"query":"needle","mode":"literal","negative":true})"));
  EXPECT_EQ(hits(neg), expected);
}

TEST(WorkerProcess, CheckpointsPrecedeTheirFiles) {
  TempDir dir;
  for (int i = 0; i < 1000; ++i)
    write_file(dir / ("f" + std::to_string(i)), "data\n");
  // Name and content search alike: rate-limited, at least every 256th candidate, each right
  // before its file's hit (every file is one here). Exactly which candidates get one depends on
  // the time the run takes; search_run_test pins them with a clock of its own.
  for (const std::string extra : {"", R"(,"content":{"query":"data","mode":"literal"})"}) {
    const RunResult r = run_request(request(dir.path(), extra));
    ASSERT_EQ(r.lines.back(), DONE);
    std::size_t since = 0;
    std::size_t checkpoints = 0;
    // Stops before the last line, which is the done record, so r.lines[i + 1] exists for each
    // checkpoint.
    for (std::size_t i = 0; i + 1 < r.lines.size(); ++i) {
      const auto j = nlohmann::json::parse(r.lines[i]);
      if (j.contains("checkpoint")) {
        ++checkpoints;
        const auto next = nlohmann::json::parse(r.lines[i + 1]);
        ASSERT_TRUE(next.contains("hit")) << extra;
        EXPECT_EQ(next["hit"]["path"], j["checkpoint"]["path"]);
        // With checkpoints at candidates 256 and 512, the first comes after 255 hits and the
        // second after 256, those of candidates 256 to 511. Hence the bound is 256.
        EXPECT_LE(since, 256u) << extra;  // the hits since the last checkpoint
        since = 0;
      } else {
        ASSERT_TRUE(j.contains("hit")) << r.lines[i];
        ++since;
      }
    }
    // 1000 hits, the checkpoints and one done record, so nothing is lost or doubled.
    EXPECT_EQ(r.lines.size(), 1000 + checkpoints + 1) << extra;
    // Counting alone gives candidates 256, 512 and 768; a slow run only adds more.
    EXPECT_GE(checkpoints, 3u) << extra;
  }
}

// The faulty build panics on certain file names. Each panic must cost just that file: it becomes a
// failed record, the other file still gets its hit, and the run ends with status 0.
TEST(WorkerProcess, PanicInOneFileBecomesAFailedRecord) {
  TempDir dir;
  write_file(dir / "tree/panic-text.txt", "x\n");
  write_file(dir / "tree/panic-other.txt", "x\n");
  write_file(dir / "tree/fine.txt", "x\n");
  // Neither logs nor logs/new exists yet, so the worker has to create the folders before it can
  // write an entry.
  const std::string log = dir / "logs/new/search.log";
  const RunResult r =
      run_request(request(dir / "tree", R"(,"content":{"query":"x","mode":"literal"},"log_path":)" +
                                            json_string(log)),
                  {.bin = SEARCH_FAULTY_BIN});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.lines.back(), DONE);
  EXPECT_EQ(hits(r), (Lines{dir / "tree/fine.txt"}));
  Lines failed;
  for (const auto& line : r.lines) {
    if (line.find("\"failed\"") != std::string::npos) failed.push_back(line);
  }
  ASSERT_EQ(failed.size(), 2u);
  const std::string text = read_file(log);
  // Entries come in the order of the failed records.
  const std::string first = failed[0].find("panic-text") != std::string::npos
                                ? "panic: injected fault in panic-text.txt at "
                                : "panic: <non-string panic payload> at <unknown>";
  const std::string second = first.find("injected") != std::string::npos
                                 ? "panic: <non-string panic payload> at <unknown>"
                                 : "panic: injected fault in panic-text.txt at ";
  EXPECT_LT(text.find(first), text.find(second)) << text;
  EXPECT_NE(failed[0].find(",\"kind\":\"panic\"}}"), std::string::npos);
  EXPECT_NE(r.err.find("injected fault"), std::string::npos);  // the report on stderr
  // A log path that names a folder: no entry, the records still come.
  make_dirs(dir / "folder.log");
  const RunResult r2 =
      run_request(request(dir / "tree", R"(,"content":{"query":"x","mode":"literal"},"log_path":)" +
                                            json_string(dir / "folder.log")),
                  {.bin = SEARCH_FAULTY_BIN});
  EXPECT_EQ(r2.lines.back(), DONE);
  EXPECT_EQ(hits(r2), (Lines{dir / "tree/fine.txt"}));
}

TEST(WorkerProcess, CrashLeavesTheCrashingFileAsLastCheckpoint) {
  TempDir dir;
  write_file(dir / "tree/abort.txt", "x\n");
  // The file is the only candidate, far short of the 256 that would bring a checkpoint by count.
  // The line must still reach the pipe before the process dies.
  const RunResult r =
      run_request(request(dir / "tree/abort.txt", R"(,"content":{"query":"x","mode":"literal"})"),
                  {.bin = SEARCH_FAULTY_BIN});
  EXPECT_EQ(r.signal, SIGABRT);
  ASSERT_FALSE(r.lines.empty());
  EXPECT_EQ(r.lines.back(),
            "{\"v\":1,\"checkpoint\":{\"path\":" + json_string(dir / "tree/abort.txt") + "}}");
}

std::string checkpoint_line(const std::string& path) {
  return "{\"v\":1,\"checkpoint\":{\"path\":" + json_string(path) + "}}";
}

TEST(WorkerProcess, CrashNamesExactlyTheCrashingFileAndTheRerunGivesTheRest) {
  TempDir dir;
  const std::string root = dir / "tree";
  for (int d = 0; d < 8; ++d) {
    for (int i = 0; i < 250; ++i) {
      // 8 folders of 250 files, half of them with an x: 8 * 125 = 1000 hits. The y files leave no
      // record, so the last hit alone could not tell where a crash happened.
      write_file(root + "/d" + std::to_string(d) + "/f" + std::to_string(i) + ".txt",
                 i % 2 ? "x\n" : "y\n");
    }
  }
  const std::string query = R"(,"content":{"query":"x","mode":"literal"})";
  // The reference run uses the regular worker, before any crashing file is in the tree.
  const RunResult all = run_request(request(root, query));
  ASSERT_EQ(all.lines.back(), DONE);
  const Lines expected = hits(all);
  ASSERT_EQ(expected.size(), 1000u);

  const struct {
    std::string name;
    int signal;
  } faults[] = {{"abort-here.txt", SIGABRT}, {"segv-here.txt", SIGSEGV}};
  for (const auto& fault : faults) {
    // Folders at both ends and in the middle, so the crash meets different amounts of output
    // already written or still held back.
    for (const std::string where : {"d0", "d3", "d7"}) {
      const std::string bad = root + "/" + where + "/" + fault.name;
      // Removed again at the end of the round, so that each run has exactly one crashing file.
      write_file(bad, "x\n");
      const RunResult r = run_request(request(root, query), {.bin = SEARCH_FAULTY_BIN});
      EXPECT_EQ(r.signal, fault.signal) << bad;
      ASSERT_FALSE(r.lines.empty());
      // The host blames its last checkpoint: it must be the crashing file, although checkpoints
      // are otherwise written only now and then.
      EXPECT_EQ(r.lines.back(), checkpoint_line(bad));
      // Every line before it is a whole record, and every hit reported is a true one.
      for (std::size_t i = 0; i + 1 < r.lines.size(); ++i) {
        // Exceptions are off: a torn line yields a discarded value, which is not an object and
        // fails the next check with the line in the message.
        const auto j = nlohmann::json::parse(r.lines[i], nullptr, false);
        ASSERT_TRUE(j.is_object()) << r.lines[i];
        EXPECT_TRUE(j.contains("checkpoint") || j.contains("hit")) << r.lines[i];
      }
      // A crashed run may report any part of the hits, so each is only looked up. binary_search
      // relies on hits() returning sorted paths.
      for (const auto& h : hits(r))
        EXPECT_TRUE(std::binary_search(expected.begin(), expected.end(), h)) << h;
      // The host's rerun skips that file and gets every other file's hits.
      const RunResult rerun =
          run_request(request(root, query + ",\"skip_paths\":[" + json_string(bad) + "]"),
                      {.bin = SEARCH_FAULTY_BIN});
      ASSERT_EQ(rerun.lines.back(), DONE);
      // The file would have matched x, so equality also shows that skipping it works, and that it
      // is never opened for a test, which would crash this build again.
      EXPECT_EQ(hits(rerun), expected);
      ::unlink(bad.c_str());
    }
  }
}

TEST(WorkerProcess, ClosingStdinEndsTheRun) {
  TempDir dir;
  write_file(dir / "tree/a-first.txt", "x\n");
  write_file(dir / "tree/slow.txt", "x\n");
  // The slow file blocks its test for 30 s; closing stdin after the first record (or after a
  // moment, when the slow file comes first and no record precedes it) must end the process long
  // before that, with status 0 and no done record.
  const RunResult r =
      run_request(request(dir / "tree", R"(,"content":{"query":"x","mode":"literal"})"),
                  {.bin = SEARCH_FAULTY_BIN, .close_stdin_after = 1, .close_stdin_after_ms = 300});
  EXPECT_EQ(r.status, 0);
  // A missing done record is how the host can tell a stopped run from a complete one, as both end
  // with status 0.
  for (const auto& line : r.lines)
    EXPECT_NE(line, DONE);
  // Started with stdin at its end, the worker stops at once with status 0.
  const RunResult eof = run_request(request(dir / "tree"), {.stdin_at_eof = true});
  EXPECT_EQ(eof.status, 0);
}

}  // namespace
