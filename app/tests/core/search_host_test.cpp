// The search host against real worker processes (the worker, its fault-injecting test build)
// and small shell scripts standing in for a misbehaving worker, on temporary trees.
#include "search_host/search_host.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_env.hpp"

namespace fs = std::filesystem;
using plimbar::search_host::ContentMode;
using plimbar::search_host::ContentQuery;
using plimbar::search_host::SearchEvent;
using plimbar::search_host::SearchRequest;
using Kind = SearchEvent::Kind;
using plimbar::testing::file_text;
using plimbar::testing::write_file;

namespace {

// The mode becomes 0700, so the host can execute the path directly and the "#!/bin/sh" line picks
// the interpreter. The path is returned so that a test can assign the result straight to
// req.worker.
fs::path write_script(const fs::path& p, const std::string& body) {
  write_file(p, "#!/bin/sh\n" + body + "\n");
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

// A temporary folder that is also the system temporary folder of the test, so that leftovers
// of the host show up in it.
struct Sandbox {
  // tmp is built from dir.path() and members are initialised in declaration order, so dir has to
  // stay declared before tmp.
  plimbar::testing::TempDir dir;
  plimbar::testing::ScopedEnv env;
  fs::path tmp = dir.path() / "tmp";
  Sandbox() {
    fs::create_directories(tmp);
    env.set("TMPDIR", tmp.string());
  }
  // Looks only at direct entries of tmp whose name starts with the hyphenated prefix. A name such
  // as "plimbar_search-0.log" has an underscore there and is not listed. Tests call this after a
  // run and expect an empty list.
  std::vector<std::string> host_folders() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp))
      if (e.path().filename().string().starts_with("plimbar-search-"))
        out.push_back(e.path().filename().string());
    return out;
  }
};

// Blocks until the host has finished and joins the batches into one list. The order of the events
// is kept but the borders between batches are lost, so a test about grouping has to use
// search_event_stream instead.
std::vector<SearchEvent> run(const SearchRequest& request) {
  std::vector<SearchEvent> events;
  plimbar::search_host::run_search_worker(request, [&](std::vector<SearchEvent> batch) {
    std::move(batch.begin(), batch.end(), std::back_inserter(events));
    return true;
  });
  return events;
}

// The text defaults to empty, and since whole events are compared, ev(Kind::Done) also demands
// that the event carries no text.
SearchEvent ev(Kind k, std::string text = {}) {
  return {k, std::move(text)};
}

// Keeps the order of arrival. The crash test depends on this when it compares the crashed paths
// with the skip lists of later requests.
std::vector<std::string> texts_of(const std::vector<SearchEvent>& events, Kind kind) {
  std::vector<std::string> out;
  for (const auto& e : events)
    if (e.kind == kind) out.push_back(e.text);
  return out;
}

// Compared as a whole, so the wording, the count and the non-ASCII dash all have to match what the
// host sends.
const std::string kGiveUp =
    "search worker crashed 5 times in a row — aborting. See the search log for details.";

// A worker stand-in that keeps a copy of every request it is given, numbered from 0.
fs::path capturing_wrapper(const fs::path& dir, const fs::path& capture, const std::string& rest) {
  // The folder has to exist before the first worker starts, because the script both lists it and
  // copies into it.
  fs::create_directories(capture);
  // The number comes from counting the files already there: an empty folder gives req-0, one copy
  // gives req-1. That works because the workers of a search run one after another. The copy is
  // made before `rest`, which may exec or exit and never come back. "$2" is the path of the
  // request file, after the --manifest flag.
  return write_script(dir / "worker.sh", "n=$(ls '" + capture.string() + "' | wc -l)\ncp \"$2\" '" +
                                             capture.string() + "'/req-$n\n" + rest);
}

// Reads req-0 to req-(n-1) and appends one skip list for each to `lists`, which is not cleared
// first. The raw bytes are returned as well. A request without "skip_paths" makes at() throw,
// which fails the test.
std::vector<std::string> captured_skip_lists(const fs::path& capture, std::size_t n,
                                             std::vector<std::vector<std::string>>& lists) {
  std::vector<std::string> raw;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string bytes = file_text(capture / ("req-" + std::to_string(i)));
    raw.push_back(bytes);
    lists.push_back(nlohmann::json::parse(bytes).at("skip_paths").get<std::vector<std::string>>());
  }
  return raw;
}

}  // namespace

TEST(SearchHost, RequestFileBytesAndPermissions) {
  Sandbox sb;
  const fs::path out = sb.dir.path() / "out";
  fs::create_directories(out);
  const fs::path worker =
      write_script(sb.dir.path() / "worker.sh",
                   "cat \"$2\" > '" + out.string() +
                       "/request'\nstat -c '%a' \"$(dirname \"$2\")\" \"$2\" > '" + out.string() +
                       "/modes'\n[ \"$1\" = --manifest ] || exit 9\necho "
                       "'{\"v\":1,\"done\":{\"reason\":\"complete\"}}'");
  struct Case {
    const char* name;
    std::optional<ContentQuery> content;
    std::optional<fs::path> log;
    std::string bytes;
  };
  // The bytes are compared as one string, so the order of the keys, the lack of spaces and the
  // explicit null for an absent content or log are all fixed here. The query a"b has to arrive as
  // a\"b.
  const Case cases[] = {
      {"name only", std::nullopt, std::nullopt,
       R"({"v":1,"root":"/r oot","mask":"*.txt;*.md","exclude":".git","follow_symlinks":false,"content":null,"skip_paths":[],"log_path":null})"},
      {"content and log", ContentQuery{"a\"b", ContentMode::Regex, true, false, true},
       sb.dir.path() / "s.log",
       R"({"v":1,"root":"/r oot","mask":"*.txt;*.md","exclude":".git","follow_symlinks":false,"content":{"query":"a\"b","mode":"regex","case_sensitive":true,"whole_word":false,"negative":true},"skip_paths":[],"log_path":")" +
           (sb.dir.path() / "s.log").string() + "\"}"},
      {"hex", ContentQuery{"00ff", ContentMode::Hex, false, true, false}, std::nullopt,
       R"({"v":1,"root":"/r oot","mask":"*.txt;*.md","exclude":".git","follow_symlinks":false,"content":{"query":"00ff","mode":"hex","case_sensitive":false,"whole_word":true,"negative":false},"skip_paths":[],"log_path":null})"},
  };
  // All cases share one script and one output folder. The script's ">" empties both files each
  // time, so a case reads only what its own run wrote.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SearchRequest req;
    req.worker = worker;
    req.mask = "*.txt;*.md";
    req.exclude = ".git";
    // This root need not exist: the shell script only copies the request and never walks a tree.
    req.root = "/r oot";
    req.content = c.content;
    req.log_path = c.log;
    EXPECT_EQ(run(req), std::vector{ev(Kind::Done)});
    EXPECT_EQ(file_text(out / "request"), c.bytes);
    EXPECT_EQ(file_text(out / "modes"), "700\n600\n");
    // By the time run returns, the folder that held the request has to be gone, although the
    // worker could still read it while it ran.
    EXPECT_TRUE(sb.host_folders().empty());
  }
}

TEST(SearchHost, HitsEqualFind) {
  Sandbox sb;
  const fs::path root = sb.dir.path() / "tree";
  // With the mask *.txt five of these eight files are hits, among them the one in the hidden
  // folder. e.txtx shows that the mask has to cover the whole name and not just a part of it.
  for (const char* f : {"a.txt", "b.md", "sub/c.txt", "sub/deep/d.txt", "sub/deep/e.txtx",
                        "other/f.txt", "other/g", ".hidden/h.txt"})
    write_file(root / f, "x");
  SearchRequest req;
  req.worker = SEARCH_BIN;
  req.mask = "*.txt";
  req.root = root;
  const auto events = run(req);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), ev(Kind::Done));
  // Neither the worker nor find promises an order, so both lists are sorted before they are
  // compared.
  auto hits = texts_of(events, Kind::Hit);
  std::sort(hits.begin(), hits.end());

  std::vector<std::string> found;
  FILE* p = ::popen(("find '" + root.string() + "' -type f -name '*.txt'").c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[4096];
  while (std::fgets(line, sizeof line, p) != nullptr) {
    std::string s(line);
    // fgets keeps the line feed, which is not part of the path and would make every comparison
    // fail.
    if (!s.empty() && s.back() == '\n') s.pop_back();
    found.push_back(s);
  }
  ::pclose(p);
  std::sort(found.begin(), found.end());
  EXPECT_EQ(hits, found);
  EXPECT_TRUE(sb.host_folders().empty());
}

TEST(SearchHost, FiveCrashingFilesGiveFiveCrashesThenTheError) {
  Sandbox sb;
  const fs::path root = sb.dir.path() / "tree";
  // Six files can crash the worker, one more than the limit of five. A culprit is therefore still
  // left when the host stops, which shows that the count ends the search and not a lack of files.
  for (const char* f :
       {"abort1", "abort2", "sub/abort3", "abort4", "sub/x/abort5", "abort6", "plain.txt"})
    write_file(root / f, "needle");
  const fs::path capture = sb.dir.path() / "capture";
  SearchRequest req;
  // exec replaces the shell by the faulty worker, so the host's child is the process that really
  // dies, and "$@" hands on the flag and the request path unchanged.
  req.worker = capturing_wrapper(sb.dir.path(), capture,
                                 std::string("exec '") + SEARCH_FAULTY_BIN + "' \"$@\"");
  req.mask = "*";
  req.root = root;
  req.content = ContentQuery{"needle"};
  req.log_path = sb.dir.path() / "search.log";
  const auto events = run(req);

  const auto crashed = texts_of(events, Kind::Crashed);
  ASSERT_EQ(crashed.size(), 5u);
  for (const auto& c : crashed)
    EXPECT_TRUE(fs::path(c).filename().string().starts_with("abort")) << c;
  EXPECT_EQ(events.back(), ev(Kind::Error, kGiveUp));
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const SearchEvent& e) { return e.kind == Kind::Error; }),
            1);

  // One worker per crash, no sixth; each request skips the earlier culprits, in order.
  EXPECT_EQ(std::distance(fs::directory_iterator(capture), fs::directory_iterator()), 5);
  std::vector<std::vector<std::string>> lists;
  captured_skip_lists(capture, 5, lists);
  // Request i holds the first i culprits: the first list is empty, and the third holds crashed[0]
  // and crashed[1].
  for (std::size_t i = 0; i < 5; ++i)
    EXPECT_EQ(lists[i], std::vector<std::string>(crashed.begin(), crashed.begin() + i));

  const std::string log = file_text(*req.log_path);
  std::size_t entries = 0;
  // Each search starts one position after the last match, so an entry is counted once and the loop
  // moves on until find reports npos.
  for (std::size_t at = log.find("subprocess died"); at != std::string::npos;
       at = log.find("subprocess died", at + 1))
    ++entries;
  EXPECT_EQ(entries, 5u);
  EXPECT_TRUE(sb.host_folders().empty());
}

TEST(SearchHost, CrashBeforeAnyCheckpointIsUnknown) {
  Sandbox sb;
  const fs::path capture = sb.dir.path() / "capture";
  SearchRequest req;
  // The worker exits before it prints anything, so the host has no checkpoint to blame and reports
  // the placeholder path instead.
  req.worker = capturing_wrapper(sb.dir.path(), capture, "exit 3");
  req.mask = "*";
  req.root = sb.dir.path();
  req.log_path = sb.dir.path() / "search.log";
  // The match below covers the whole file, so this line would break it if the host appended to the
  // old log instead of emptying it.
  write_file(*req.log_path, "old text that the search empties\n");
  const auto events = run(req);
  std::vector<SearchEvent> expected(5, ev(Kind::Crashed, "<unknown>"));
  expected.push_back(ev(Kind::Error, kGiveUp));
  EXPECT_EQ(events, expected);

  std::vector<std::vector<std::string>> lists;
  captured_skip_lists(capture, 5, lists);
  EXPECT_TRUE(lists[0].empty());
  // All later requests carry the placeholder a single time, even the fifth, which follows four
  // crashes with that same name.
  for (std::size_t i = 1; i < 5; ++i)
    EXPECT_EQ(lists[i], std::vector<std::string>{"<unknown>"});  // added once only

  // One entry is a UTC time in brackets, the message and an empty line. The pattern is repeated
  // five times because regex_match has to cover the file from its first to its last byte, which
  // leaves no room for extra text.
  const std::string entry =
      R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\] subprocess died \(signal=unknown\) while scanning <unknown>\n\n)";
  EXPECT_TRUE(
      std::regex_match(file_text(*req.log_path), std::regex(entry + entry + entry + entry + entry)))
      << file_text(*req.log_path);
  struct stat st {};
  ASSERT_EQ(::stat(req.log_path->c_str(), &st), 0);
}

TEST(SearchHost, CrashEntryTime) {
  using plimbar::search_host::crash_log_entry;
  EXPECT_EQ(crash_log_entry(0, "/a"),
            "[1970-01-01T00:00:00Z] subprocess died (signal=unknown) while scanning /a\n\n");
  // A time before 1970 is written as the epoch itself. The 22 characters are the 20 of the time
  // plus its two brackets.
  EXPECT_EQ(crash_log_entry(-5, "x").substr(0, 22), "[1970-01-01T00:00:00Z]");
  // 951782400 is midnight on 29 February 2000, a leap day in a century year that is divisible by
  // 400.
  EXPECT_EQ(crash_log_entry(951782400, "x").substr(0, 22), "[2000-02-29T00:00:00Z]");
}

TEST(SearchHost, CancelStopsABusyWorkerAndCleansUp) {
  Sandbox sb;
  const fs::path root = sb.dir.path() / "tree";
  write_file(root / "slow.txt", "needle");
  SearchRequest req;
  req.worker = SEARCH_FAULTY_BIN;
  req.mask = "*";
  req.root = root;
  req.content = ContentQuery{"needle"};
  // The host thread writes events and end_time, which are plain variables, so this thread may read
  // them only after join. While the host still runs, only the atomic `ended` is looked at.
  std::vector<SearchEvent> events;
  std::atomic<bool> ended{false};
  std::chrono::steady_clock::time_point end_time;
  std::thread host([&] {
    events = run(req);
    end_time = std::chrono::steady_clock::now();
    ended = true;
  });
  // Gives the worker time to start and reach slow.txt. Without the pause the flag could be set
  // before there is a busy worker to stop.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(ended.load());  // the worker sleeps in the file
  // Taken before the flag is set, so that the measured span covers the whole reaction of the host,
  // including the end of the worker and the clean-up.
  const auto cancel_time = std::chrono::steady_clock::now();
  req.cancel->store(true);
  host.join();
  // The worker sleeps for 30 s; the host notices the flag at its next 100 ms read.
  EXPECT_LT(end_time - cancel_time, std::chrono::seconds(3));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), ev(Kind::Cancelled));
  EXPECT_TRUE(sb.host_folders().empty());
}

TEST(SearchHost, MisbehavingWorkerOutput) {
  struct Case {
    const char* name;
    std::string script;
    std::vector<SearchEvent> events;
  };
  // What a search yields when no worker names a file: five crashes with the placeholder, then the
  // final error.
  std::vector<SearchEvent> five_unknown(5, ev(Kind::Crashed, "<unknown>"));
  five_unknown.push_back(ev(Kind::Error, kGiveUp));
  // The same end for workers that each print a checkpoint for /c before they stop.
  std::vector<SearchEvent> five_at_c(5, ev(Kind::Crashed, "/c"));
  five_at_c.push_back(ev(Kind::Error, kGiveUp));
  // The 0.25 s pause is longer than one 100 ms read, so the first half of a line has to survive
  // reads that bring nothing. In the noise case a trailing carriage return is accepted, a failed
  // record gives only its path, and an error without "msg" gets a fixed text. An error record ends
  // the search without waiting for the sleeping worker. Exit status 0 without a done record still
  // counts as a crash. So do a line that is not UTF-8 and a closed output, although both of those
  // workers would keep running if the host did not stop them.
  const Case cases[] = {
      {"line split across two writes",
       "printf '{\"v\":1,\"hit\":{\"pa'; sleep 0.25; printf 'th\":\"/a/b\"}}\\n'\n"
       "echo '{\"done\":{}}'",
       {ev(Kind::Hit, "/a/b"), ev(Kind::Done)}},
      {"noise is ignored",
       "echo 'not json'; echo '[1,2]'; echo '{\"hit\":{\"path\":5}}'; echo '{\"v\":1}'\n"
       "printf '{\"hit\":{\"path\":\"/x\"}}\\r\\n'\n"
       "echo '{\"failed\":{\"path\":\"/f\",\"kind\":\"panic\"}}'\n"
       "echo '{\"checkpoint\":{\"path\":\"/x\"}}'\n"
       "echo '{\"error\":{\"kind\":\"io\"}}'",
       {ev(Kind::Hit, "/x"), ev(Kind::Failed, "/f"), ev(Kind::Error, "worker reported an error")}},
      {"error message",
       "echo '{\"error\":{\"kind\":\"io\",\"msg\":\"root not found\"}}'; sleep 5",
       {ev(Kind::Error, "root not found")}},
      {"exit 0 without done", "echo '{\"checkpoint\":{\"path\":\"/c\"}}'; exit 0", five_at_c},
      {"invalid UTF-8 then endless output", "printf '\\377\\n'; exec yes", five_unknown},
      {"output closed, worker lingers", "exec >&-; sleep 30", five_unknown},
  };
  // Each case gets its own sandbox, so neither the script nor a leftover folder of one case can
  // affect the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sb;
    SearchRequest req;
    req.worker = write_script(sb.dir.path() / "worker.sh", c.script);
    req.mask = "*";
    req.root = sb.dir.path();
    EXPECT_EQ(run(req), c.events);
    EXPECT_TRUE(sb.host_folders().empty());
  }
}

// Lines in or close to the worker's own record shape mean what the JSON in them says: escapes
// are undone, the first known key decides, and a line that is not valid JSON is skipped.
TEST(SearchHost, RecordsCloseToTheWorkersShape) {
  struct Case {
    const char* name;
    std::string line;
    std::vector<SearchEvent> events;  // before the Done of the closing record
  };
  const Case cases[] = {
      {"plain hit", R"({"v":1,"hit":{"path":"/a/b c"}})", {ev(Kind::Hit, "/a/b c")}},
      {"non-ASCII path",
       "{\"v\":1,\"hit\":{\"path\":\"/d\xC3\xA9j\xC3\xA0/\xE2\x82\xAC\"}}",
       {ev(Kind::Hit, "/d\xC3\xA9j\xC3\xA0/\xE2\x82\xAC")}},
      {"escaped path",
       R"({"v":1,"hit":{"path":"/q\"uo\\te\u00e9\n\/x"}})",
       {ev(Kind::Hit, "/q\"uo\\te\xC3\xA9\n/x")}},
      {"raw control character is not JSON", "{\"v\":1,\"hit\":{\"path\":\"/t\tab\"}}", {}},
      {"hit key wins over a later one",
       R"({"v":1,"hit":{"path":"/a"},"failed":{"path":"/b"}})",
       {ev(Kind::Hit, "/a")}},
      {"unknown kind with the same shape", R"({"v":1,"hits":{"path":"/n"}})", {}},
      {"checkpoint sends nothing", R"({"v":1,"checkpoint":{"path":"/c"}})", {}},
      {"path object with more keys",
       R"({"v":1,"hit":{"path":"/m","size":1}})",
       {ev(Kind::Hit, "/m")}},
      {"other version number", R"({"v":2,"hit":{"path":"/v2"}})", {ev(Kind::Hit, "/v2")}},
      {"spaces between tokens", R"({ "v": 1, "hit": { "path": "/s" } })", {ev(Kind::Hit, "/s")}},
      {"path that is not a string", R"({"v":1,"hit":{"path":7}})", {}},
      {"head and tail overlap", R"({"v":1,"}})", {}},
      {"cut short", R"({"v":1,"hit":{"path":"}})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sb;
    // The line goes through a file and cat because the shell could interpret backslashes in an
    // echo. The done record after it ends the search normally, so a skipped line leaves just Done.
    write_file(sb.dir.path() / "out", c.line + "\n{\"v\":1,\"done\":{\"reason\":\"complete\"}}\n");
    SearchRequest req;
    req.worker =
        write_script(sb.dir.path() / "worker.sh", "cat '" + (sb.dir.path() / "out").string() + "'");
    req.mask = "*";
    req.root = sb.dir.path();
    auto want = c.events;
    want.push_back(ev(Kind::Done));
    EXPECT_EQ(run(req), want);
  }
}

// A checkpoint in the worker's shape is what a crash right after it names.
TEST(SearchHost, PlainCheckpointNamesTheCrash) {
  Sandbox sb;
  SearchRequest req;
  req.worker = write_script(sb.dir.path() / "worker.sh",
                            "echo '{\"v\":1,\"checkpoint\":{\"path\":\"/p/q r\"}}'; exit 3");
  req.mask = "*";
  req.root = sb.dir.path();
  // Each of the five workers prints the same checkpoint before it exits, so the same path is
  // reported five times even though it was already blamed.
  std::vector<SearchEvent> want(5, ev(Kind::Crashed, "/p/q r"));
  want.push_back(ev(Kind::Error, kGiveUp));
  EXPECT_EQ(run(req), want);
}

TEST(SearchHost, StartFailures) {
  {
    Sandbox sb;
    SearchRequest req;
    req.worker = sb.dir.path() / "missing-worker";
    req.root = sb.dir.path();
    // A worker that cannot be started is not retried like a crash: there is one Error, which names
    // the path and the system's reason, and no Crashed event.
    EXPECT_EQ(run(req), std::vector{ev(Kind::Error, "spawn " + req.worker.string() +
                                                        ": No such file or directory")});
    EXPECT_TRUE(sb.host_folders().empty());
  }
  {
    Sandbox sb;
    plimbar::testing::ScopedEnv env;
    // This second setting replaces the one made by Sandbox. The folder "gone" is never created, so
    // the request file cannot be written and the search ends before the worker is started.
    env.set("TMPDIR", (sb.dir.path() / "gone").string());
    SearchRequest req;
    req.worker = SEARCH_BIN;
    req.root = sb.dir.path();
    EXPECT_EQ(run(req),
              std::vector{ev(Kind::Error, "prepare manifest: No such file or directory")});
  }
  {
    Sandbox sb;
    SearchRequest req;
    req.worker = SEARCH_BIN;
    req.root = sb.dir.path();
    // The flag is set before the search begins, so the only event is Cancelled, with no hit and no
    // Done.
    req.cancel->store(true);
    EXPECT_EQ(run(req), std::vector{ev(Kind::Cancelled)});
  }
}

TEST(SearchHost, WriteTempManifest) {
  Sandbox sb;
  // ordered_json keeps the order of insertion, so "b" stays before "a" in the file. A plain
  // nlohmann json object would sort its keys and give other bytes.
  auto made = plimbar::search_host::write_temp_manifest(
      "plimbar-viewer-", nlohmann::ordered_json{{"b", 1}, {"a", "x"}});
  ASSERT_TRUE(made) << made.error();
  const auto& [folder, file] = *made;
  EXPECT_EQ(folder.parent_path(), sb.tmp);
  EXPECT_TRUE(
      std::regex_match(folder.filename().string(), std::regex("plimbar-viewer-[A-Za-z0-9]{6}")));
  EXPECT_EQ(file, folder / "manifest.json");
  EXPECT_EQ(file_text(file), R"({"b":1,"a":"x"})");
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  // The mask drops the file type but keeps the set-id and sticky bits, so none of those may be set
  // either.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Text that is not UTF-8 cannot go into JSON: the serialiser's text, and no folder.
  fs::remove_all(folder);
  // The byte 0xff never occurs in UTF-8. The prefix is the one host_folders looks for, so a folder
  // left by the failed call would be found below.
  auto bad = plimbar::search_host::write_temp_manifest("plimbar-search-",
                                                       nlohmann::ordered_json{{"root", "\xff"}});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("UTF-8"), std::string::npos) << bad.error();
  EXPECT_TRUE(sb.host_folders().empty());
}

TEST(SearchHost, LogsLiveInAPrivateFolder) {
  Sandbox sb;
  // What an attacker plants at the names the logs once had in the shared folder.
  const fs::path victim = sb.dir.path() / "victim";
  write_file(victim, "precious\n");
  fs::create_symlink(victim, sb.tmp / "plimbar_search-0.log");
  write_file(sb.tmp / "plimbar_search-1.log", "someone else's\n");
  // Only root may give a file to another user and later become that user, so these parts depend on
  // the effective user.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown((sb.tmp / "plimbar_search-1.log").c_str(), 65534, 65534), 0);
  }

  // Declared outside the block, because the paths are needed again after log_folder has been
  // destroyed.
  fs::path folder;
  std::vector<fs::path> logs;
  {
    plimbar::search_host::SearchLogFolder log_folder;
    for (std::uint64_t id : {0u, 1u}) {
      const auto log = log_folder.log_path(id);
      ASSERT_TRUE(log);
      SearchRequest req;
      // Five workers that fail at once are enough to fill the log with entries for the placeholder
      // path.
      req.worker = write_script(sb.dir.path() / "worker.sh", "exit 1");
      req.root = sb.dir.path();
      req.log_path = *log;
      run(req);
      logs.push_back(*log);
    }
    folder = *log_folder.folder();
    EXPECT_EQ(folder.parent_path(), sb.tmp);
    EXPECT_TRUE(folder.filename().string().starts_with("plimbar-search-"));
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    for (const auto& log : logs) {
      EXPECT_EQ(log.parent_path(), folder);
      // lstat looks at the entry itself. stat would follow a link and report the regular file
      // behind it.
      ASSERT_EQ(::lstat(log.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      EXPECT_NE(file_text(log).find("while scanning <unknown>"), std::string::npos);
    }
    EXPECT_EQ(logs[0].filename(), "plimbar_search-0.log");

    if (root) {
      // Another user cannot even open the log.
      const pid_t child = ::fork();
      if (child == 0) {
        // The group has to be changed first, since the process may no longer do so once it has
        // given up root. Status 2 means the change of user failed, 1 that the open did not fail
        // with EACCES, and 0 that access was denied. The child leaves by _exit, so its copy of
        // log_folder is not destroyed and the parent's folder stays in place.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        const int fd = ::open(logs[0].c_str(), O_RDONLY);
        ::_exit(fd < 0 && errno == EACCES ? 0 : 1);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
  }
  EXPECT_FALSE(fs::exists(folder));  // removed at exit
  EXPECT_EQ(file_text(victim), "precious\n");
  EXPECT_TRUE(fs::is_symlink(sb.tmp / "plimbar_search-0.log"));
  EXPECT_EQ(file_text(sb.tmp / "plimbar_search-1.log"), "someone else's\n");
  // Comes last, so that without root the other checks have already run before the test is marked
  // as skipped.
  if (!root) GTEST_SKIP() << "the other-user checks need root";
}

TEST(SearchHost, LogPathThatIsALinkIsNotFollowed) {
  Sandbox sb;
  const fs::path victim = sb.dir.path() / "victim";
  write_file(victim, "precious\n");
  const fs::path link = sb.dir.path() / "search.log";
  fs::create_symlink(victim, link);
  SearchRequest req;
  req.worker = write_script(sb.dir.path() / "worker.sh", "exit 1");
  req.root = sb.dir.path();
  req.log_path = link;
  // The search runs to its normal end even though the log path is a link, and the file behind the
  // link keeps its text.
  EXPECT_EQ(run(req).back(), ev(Kind::Error, kGiveUp));
  EXPECT_EQ(file_text(victim), "precious\n");
}

namespace {
// The smallest message type that can carry a batch through the task and emitter templates.
struct Msg {
  plimbar::search_host::SearchEventBatch batch;
};
}  // namespace

TEST(SearchHost, StreamDeliversBatchesWithTheSearchId) {
  Sandbox sb;
  SearchRequest req;
  // Prints the hits /0 to /1999 in order and then the done record, so a lost, doubled or swapped
  // hit shows up as a wrong path at a known index.
  req.worker = write_script(
      sb.dir.path() / "worker.sh",
      "i=0; while [ $i -lt 2000 ]; do echo \"{\\\"hit\\\":{\\\"path\\\":\\\"/$i\\\"}}\"; "
      "i=$((i+1)); done; echo '{\"done\":{}}'");
  req.root = sb.dir.path();
  auto task = plimbar::search_host::search_event_stream<Msg>(
      req, 42, [](plimbar::search_host::SearchEventBatch b) { return Msg{std::move(b)}; });
  ASSERT_EQ(task.kind(), plimbar::runtime::Task<Msg>::Kind::Stream);
  // The application takes each batch's events and lets the message go, which frees its slot.
  std::vector<Msg> got;
  plimbar::runtime::Emitter<Msg> emit(
      [&](Msg m) {
        // `got` keeps every message, and with it the batch's slot. Without this reset the slots
        // would run out and the host would wait for one that nobody gives back.
        m.batch.credit.reset();
        got.push_back(std::move(m));
      },
      [] { return false; });
  task.stream_body()(emit);

  std::vector<std::string> hits;
  for (const auto& m : got) {
    EXPECT_EQ(m.batch.search_id, 42u);
    EXPECT_FALSE(m.batch.events.empty());
    for (const auto& e : m.batch.events)
      if (e.kind == Kind::Hit) hits.push_back(e.text);
  }
  ASSERT_EQ(hits.size(), 2000u);
  for (std::size_t i = 0; i < hits.size(); ++i)
    EXPECT_EQ(hits[i], "/" + std::to_string(i));
  EXPECT_EQ(got.back().batch.events.back(), ev(Kind::Done));
  EXPECT_LT(got.size(), 2000u);  // gathered, not one message per hit
}

TEST(SearchHost, StreamEndsWhenNobodyListens) {
  Sandbox sb;
  SearchRequest req;
  req.worker = write_script(sb.dir.path() / "worker.sh", "exec yes '{\"hit\":{\"path\":\"/y\"}}'");
  req.root = sb.dir.path();
  auto task = plimbar::search_host::search_event_stream<Msg>(
      req, 1, [](plimbar::search_host::SearchEventBatch b) { return Msg{std::move(b)}; });
  int sent = 0;
  // The second function tells the host to stop once three messages have arrived. The worker's
  // `yes` never ends by itself, so the call below returns only if the host acts on that answer.
  // The message is taken by value and dropped, which gives its slot back at once.
  plimbar::runtime::Emitter<Msg> emit([&](Msg) { ++sent; }, [&] { return sent >= 3; });
  task.stream_body()(emit);  // returns: the worker is stopped and cleaned up
  EXPECT_EQ(sent, 3);
  EXPECT_TRUE(sb.host_folders().empty());
}

TEST(SearchHost, ChannelHoldsTheHostWhileFull) {
  plimbar::search_host::SearchChannel channel(1);
  // The function passed to acquire says whether to give up waiting. Here it never does, so only a
  // free slot lets the call return.
  auto first = channel.acquire([] { return false; });
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    auto second = channel.acquire([] { return false; });
    got = true;
  });
  // Long enough for the waiter to reach acquire and block, as the only slot is still held by
  // `first`.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_FALSE(got.load());
  first.reset();  // the application is done with the first batch
  waiter.join();
  EXPECT_TRUE(got.load());
  // Giving up takes a slot beyond the bound instead of waiting for ever.
  auto held = channel.acquire([] { return false; });
  auto extra = channel.acquire([] { return true; });
  EXPECT_EQ(extra, nullptr);
}
