// The search run in this process, on a clock of the test's own, so that which candidates get a
// checkpoint does not depend on how fast the machine is.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "content.hpp"
#include "harness.hpp"
#include "panic_log.hpp"
#include "records.hpp"
#include "search_run.hpp"

namespace {

using namespace search_test;
using namespace plimbar::search;
using Clock = std::chrono::steady_clock;

Clock::time_point fake_now;
Clock::time_point frozen() {
  return fake_now;
}
Clock::time_point slow() {
  return fake_now += std::chrono::milliseconds(100);
}

struct Record {
  std::string kind;  // hit, checkpoint, failed, done, error
  std::string path;
};

std::vector<Record> parse_records(const std::string& text) {
  std::vector<Record> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t nl = text.find('\n', at);
    const auto j = nlohmann::json::parse(text.substr(at, nl - at));
    for (const auto& [kind, body] : j.items()) {
      if (kind != "v") out.push_back({kind, body.value("path", "")});
    }
    at = nl + 1;
  }
  return out;
}

// The writer and output file of the run in progress, for the content-test hook.
RecordWriter* current_out = nullptr;
std::string current_file;
std::size_t tests_started = 0;
std::vector<std::string> seen_before_test;  // the last record out when a test started

void watch_test(std::string_view path) {
  ++tests_started;
  current_out->flush();
  const auto records = parse_records(read_file(current_file));
  seen_before_test.push_back(records.empty() ? ""
                                             : records.back().kind + " " + records.back().path);
  // The 512th candidate's test panics.
  if (tests_started == 512) panic("fault in " + std::string(path));
}

std::vector<Record> run(const std::string& request, SearchClock clock) {
  TempDir out_dir;
  current_file = out_dir / "records";
  const int fd = ::open(current_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0);
  {
    RecordWriter out(fd);
    current_out = &out;
    auto manifest = parse_search_manifest(request);
    EXPECT_TRUE(manifest) << manifest.error();
    fake_now = Clock::now();
    run_search(*manifest, out, clock);
    current_out = nullptr;
  }
  ::close(fd);
  return parse_records(read_file(current_file));
}

// The candidates of a run in walk order (every file of the tree is a hit or a failure here),
// and the candidates, counted from 1, whose checkpoint comes directly before their record.
struct Walked {
  std::vector<std::string> candidates;
  std::vector<std::size_t> checkpointed;
};

Walked walked(const std::vector<Record>& records) {
  Walked w;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const Record& r = records[i];
    if (r.kind == "hit" || r.kind == "failed") {
      w.candidates.push_back(r.path);
    } else if (r.kind == "checkpoint") {
      EXPECT_LT(i + 1, records.size());
      if (i + 1 >= records.size()) break;
      EXPECT_EQ(records[i + 1].path, r.path) << "a checkpoint not followed by its file's record";
      w.checkpointed.push_back(w.candidates.size() + 1);
    } else {
      EXPECT_EQ(r.kind, "done");
      EXPECT_EQ(i + 1, records.size());
    }
  }
  return w;
}

class SearchRun : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 1000; ++i)
      write_file(dir_ / ("f" + std::to_string(i)), "data\n");
  }
  void TearDown() override { set_content_test_hook(nullptr); }
  std::string request(const std::string& extra = "") {
    return "{\"root\":" + json_string(dir_.path()) + extra + "}";
  }
  TempDir dir_;
};

TEST_F(SearchRun, CheckpointsAtEvery256thCandidateDirectlyBeforeItsRecord) {
  // A name search that takes no time at all.
  const Walked names = walked(run(request(), &frozen));
  EXPECT_EQ(names.candidates.size(), 1000u);
  EXPECT_EQ(names.checkpointed, (std::vector<std::size_t>{256, 512, 768}));

  // A content search: the same candidates, each checkpoint out before its file's test starts,
  // also for the file whose test panics.
  set_content_test_hook(&watch_test);
  tests_started = 0;
  seen_before_test.clear();
  const auto records = run(request(R"(,"content":{"query":"data","mode":"literal"})"), &frozen);
  const Walked content = walked(records);
  ASSERT_EQ(content.candidates, names.candidates);
  EXPECT_EQ(content.checkpointed, (std::vector<std::size_t>{256, 512, 768}));
  ASSERT_EQ(seen_before_test.size(), 1000u);
  for (const std::size_t n : {256u, 512u, 768u})
    EXPECT_EQ(seen_before_test[n - 1], "checkpoint " + content.candidates[n - 1]) << n;
  EXPECT_EQ(seen_before_test[256], "hit " + content.candidates[255]);
  const auto failed = std::find_if(records.begin(), records.end(),
                                   [](const Record& r) { return r.kind == "failed"; });
  ASSERT_NE(failed, records.end());
  EXPECT_EQ(failed->path, content.candidates[511]);
  EXPECT_EQ(std::prev(failed)->kind, "checkpoint");
}

TEST_F(SearchRun, ACandidate100MillisecondsAfterTheLastCheckpointGetsOne) {
  // Every reading of this clock is 100 ms after the one before.
  const Walked w = walked(run(request(), &slow));
  ASSERT_EQ(w.candidates.size(), 1000u);
  EXPECT_EQ(w.checkpointed.size(), 1000u);
}

}  // namespace
