#include "search_run.hpp"

#include <emmintrin.h>
#include <fcntl.h>
#include <sched.h>

#include <fmt/format.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <vector>

#include "content.hpp"
#include "crash_report.hpp"
#include "glob.hpp"
#include "panic_log.hpp"
#include "text_scan/utf8.hpp"
#include "walk.hpp"

namespace plimbar::search {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto CHECKPOINT_INTERVAL = std::chrono::milliseconds(100);
constexpr std::uint32_t CHECKPOINT_EVERY = 256;
// Tests in flight or finished but not yet written, per run: a file whose test takes long holds
// back the records of the files after it, and the walk waits once this many are pending.
constexpr std::size_t WINDOW = 4096;
// The walk hands tests over in small batches, so that waking the test threads costs little.
constexpr std::size_t HANDOVER_BATCH = 8;

bool name_matches(const GlobSet& set, std::string_view raw) {
  if (text_scan::is_valid_utf8(raw)) return set.matches(raw);
  return set.matches(lossy_name(raw));
}

// How many threads test file contents: PLIMBAR_SEARCH_THREADS when it holds a positive
// number (1 is the one-thread mode, everything on the main thread), else the processors this
// process may run on.
unsigned test_threads() {
  if (const char* env = std::getenv("PLIMBAR_SEARCH_THREADS"); env != nullptr && *env != 0) {
    char* end = nullptr;
    const unsigned long n = std::strtoul(env, &end, 10);
    if (*end == 0 && n > 0) return static_cast<unsigned>(std::min(n, 256ul));
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// One candidate's content test and the records it produces: its checkpoint, then a hit or a
// failed record or nothing.
struct Job {
  std::string path;
  std::string open_name;             // relative to `dir`, or the whole path for a root file
  std::shared_ptr<const DirFd> dir;  // null: `open_name` is opened as it stands
  std::string records;
  std::size_t checkpoint_len = 0;
  std::optional<PanicSnapshot> snapshot;
  bool panicked = false;

  void set(const WalkFile& f) {
    path.assign(f.path);
    open_name.assign(f.open_name);
    if (f.dir != nullptr) {
      dir = *f.dir;
    } else {
      dir.reset();
    }
  }
};

class JobRunner {
 public:
  JobRunner(const ContentQuery& query, bool follow, bool eager, RecordWriter& out)
      : matcher_(*ContentMatcher::compile(query)), follow_(follow), eager_(eager), out_(out) {}

  void run(Job& job) {
    job.records.clear();
    append_path_record(job.records, "checkpoint", job.path);
    job.checkpoint_len = job.records.size();
    job.panicked = false;
    job.snapshot.reset();
    if (eager_) {
      // Without the crash report the file is named on the stream before its test starts.
      out_.lines(job.records);
      out_.flush();
    }
    Protected outcome;
    {
      const CurrentTest current(job.records);
      struct Ctx {
        JobRunner* self;
        Job* job;
      } ctx{this, &job};
      outcome = protected_test([&ctx] {
        run_content_test_hook(ctx.job->path);
        const int dir_fd = ctx.job->dir ? ctx.job->dir->get() : AT_FDCWD;
        return ctx.self->matcher_.test_file(dir_fd, ctx.job->open_name.c_str(), ctx.self->follow_);
      });
    }
    switch (outcome) {
      case Protected::Report:
        append_path_record(job.records, "hit", job.path);
        break;
      case Protected::Skip:
        break;
      case Protected::Panicked:
        job.snapshot = take_panic_snapshot();
        job.panicked = true;
        append_path_record(job.records, "failed", job.path, FAILED_PANIC_EXTRA);
        break;
    }
    job.dir.reset();
  }

 private:
  ContentMatcher matcher_;
  bool follow_;
  bool eager_;
  RecordWriter& out_;
};

// Writes one finished job's records (and its search log entry) in walk order.
void emit(Job& job, const std::optional<std::string>& log_path, RecordWriter& out, bool eager) {
  if (job.panicked && log_path) log_panic(*log_path, job.path, job.snapshot);
  const std::string_view records = job.records;
  out.lines(eager ? records.substr(job.checkpoint_len) : records);
  job.snapshot.reset();
}

// Tests run on a pool of threads; the walk thread hands them over through a ring of WINDOW
// slots and the records leave in walk order: whichever thread finishes a test writes every
// finished job from the oldest pending one on.
class TestPool {
 public:
  TestPool(unsigned threads, const ContentQuery& query, bool follow,
           const std::optional<std::string>& log_path, RecordWriter& out)
      : slots_(WINDOW), log_path_(log_path), out_(out) {
    for (unsigned i = 0; i < threads; ++i) {
      runners_.push_back(std::make_unique<JobRunner>(query, follow, false, out));
    }
    for (unsigned i = 0; i < threads; ++i) {
      threads_.emplace_back([this, i] { work(*runners_[i]); });
    }
  }

  ~TestPool() { finish(); }

  // Walk thread: queues a test.
  void submit(const WalkFile& f) {
    const std::uint64_t seq = queued_;
    if (seq - emitted_.load() >= WINDOW) {
      publish();
      wait_for_room(seq);
    }
    slots_[seq % WINDOW].job.set(f);
    ++queued_;
    if (queued_ - published_ >= HANDOVER_BATCH) publish();
  }

  // Walk thread: waits until every queued test's records are written, then stops the threads.
  void finish() {
    if (threads_.empty()) return;
    publish();
    {
      std::unique_lock lock(room_mu_);
      walker_waiting_.store(true);
      room_cv_.wait(lock, [&] { return emitted_.load() == queued_; });
      walker_waiting_.store(false);
    }
    {
      const std::lock_guard lock(work_mu_);
      closing_ = true;
    }
    work_cv_.notify_all();
    for (std::thread& t : threads_)
      t.join();
    threads_.clear();
  }

 private:
  struct Slot {
    Job job;
    std::atomic<bool> done{false};  // tested, records not yet written
  };

  void publish() {
    if (published_ == queued_) return;
    published_ = queued_;
    available_.store(queued_);
    if (sleepers_.load() > 0) {
      { const std::lock_guard lock(work_mu_); }
      work_cv_.notify_all();
    }
  }

  void wait_for_room(std::uint64_t seq) {
    std::unique_lock lock(room_mu_);
    walker_waiting_.store(true);
    room_cv_.wait(lock, [&] { return seq - emitted_.load() < WINDOW; });
    walker_waiting_.store(false);
  }

  // The next test to run, or false once the pool is closing and nothing is left.
  bool take(std::uint64_t& seq) {
    seq = next_.fetch_add(1);
    for (int spin = 0; available_.load() <= seq; ++spin) {
      if (spin < 200) {
        _mm_pause();
        continue;
      }
      std::unique_lock lock(work_mu_);
      sleepers_.fetch_add(1);
      work_cv_.wait(lock, [&] { return available_.load() > seq || closing_; });
      sleepers_.fetch_sub(1);
      if (available_.load() <= seq) return false;
    }
    return true;
  }

  void work(JobRunner& runner) {
    prepare_thread_for_crash_report();
    std::uint64_t seq = 0;
    while (take(seq)) {
      Slot& slot = slots_[seq % WINDOW];
      runner.run(slot.job);
      slot.done.store(true);
      emit_finished();
    }
  }

  // Writes every finished job from the oldest pending one on. One thread writes at a time and
  // nobody waits for it: a thread that finds another one writing goes back to testing, and the
  // writer looks again after it lets go, so a job finished meanwhile is never left behind
  // (both sides use sequentially consistent operations: either the writer's second look sees
  // the job done, or the finishing thread's claim sees the writer gone).
  void emit_finished() {
    for (;;) {
      if (emitting_.exchange(true)) return;
      std::uint64_t e = emitted_.load();
      const std::uint64_t first = e;
      const std::uint64_t avail = available_.load();
      while (e < avail && slots_[e % WINDOW].done.load()) {
        Slot& s = slots_[e % WINDOW];
        emit(s.job, log_path_, out_, false);
        s.done.store(false);
        ++e;
      }
      emitted_.store(e);
      emitting_.store(false);
      if (e != first && walker_waiting_.load()) {
        { const std::lock_guard lock(room_mu_); }
        room_cv_.notify_one();
      }
      if (e >= available_.load() || !slots_[e % WINDOW].done.load()) return;
    }
  }

  std::vector<Slot> slots_;
  const std::optional<std::string>& log_path_;
  RecordWriter& out_;
  std::vector<std::unique_ptr<JobRunner>> runners_;
  std::vector<std::thread> threads_;

  std::uint64_t queued_ = 0;     // walk thread only
  std::uint64_t published_ = 0;  // walk thread only
  std::atomic<std::uint64_t> available_{0};
  std::atomic<std::uint64_t> next_{0};
  std::atomic<std::uint64_t> emitted_{0};
  std::atomic<int> sleepers_{0};
  std::atomic<bool> walker_waiting_{false};
  bool closing_ = false;  // under work_mu_
  std::mutex work_mu_;
  std::condition_variable work_cv_;
  std::atomic<bool> emitting_{false};  // one thread is writing finished jobs
  std::mutex room_mu_;
  std::condition_variable room_cv_;
};

class SearchVisitor final : public WalkVisitor {
 public:
  SearchVisitor(const SearchManifest& m, RecordWriter& out, const std::optional<GlobSet>& mask,
                const std::optional<GlobSet>& exclude, bool crash_report)
      : m_(m), out_(out), mask_(mask), exclude_(exclude) {
    for (const std::string& p : m.skip_paths)
      skip_.insert(path_key(p));
    last_checkpoint_ = Clock::now();
    if (m.content) {
      const unsigned threads = crash_report ? test_threads() : 1;
      if (threads > 1) {
        pool_.emplace(threads, *m.content, m.follow_symlinks, m.log_path, out);
      } else {
        inline_runner_.emplace(*m.content, m.follow_symlinks, !crash_report, out);
        eager_ = !crash_report;
      }
    }
  }

  void finish() {
    if (pool_) pool_->finish();
  }

  bool excluded(std::string_view raw_name) override {
    return exclude_ && name_matches(*exclude_, raw_name);
  }

  void file(const WalkFile& f) override {
    if (!text_scan::is_valid_utf8(f.path)) return;
    if (!skip_.empty() && skip_.contains(path_key(f.path))) return;
    if (mask_ && !name_matches(*mask_, f.name)) return;
    // With a content test every file gets its checkpoint (written with its outcome);
    // a name search marks progress at a limited rate.
    if (pool_) {
      pool_->submit(f);
      return;
    }
    if (inline_runner_) {
      job_.set(f);
      inline_runner_->run(job_);
      emit(job_, m_.log_path, out_, eager_);
      return;
    }
    ++candidates_;
    const auto now = Clock::now();
    if (candidates_ >= CHECKPOINT_EVERY || now - last_checkpoint_ >= CHECKPOINT_INTERVAL) {
      out_.checkpoint(f.path);
      candidates_ = 0;
      last_checkpoint_ = now;
    }
    out_.hit(f.path);
  }

 private:
  const SearchManifest& m_;
  RecordWriter& out_;
  const std::optional<GlobSet>& mask_;
  const std::optional<GlobSet>& exclude_;
  std::unordered_set<std::string> skip_;
  std::uint32_t candidates_ = 0;
  Clock::time_point last_checkpoint_;
  std::optional<TestPool> pool_;
  std::optional<JobRunner> inline_runner_;
  Job job_;
  bool eager_ = false;
};

}  // namespace

void run_search(const SearchManifest& m, RecordWriter& out) {
  std::optional<GlobSet> mask;
  std::optional<GlobSet> exclude;
  if (!m.mask.empty()) {
    mask = GlobSet::from_mask_text(m.mask);
    if (!mask) {
      out.error("invalid_mask", "could not parse the file mask: " + m.mask);
      out.done();
      return;
    }
  }
  if (!m.exclude.empty()) {
    exclude = GlobSet::from_mask_text(m.exclude);
    if (!exclude) {
      out.error("invalid_mask", "could not parse the file mask: " + m.exclude);
      out.done();
      return;
    }
  }
  if (m.content) {
    // Each test thread compiles its own copy below; this one only checks the query.
    if (auto compiled = ContentMatcher::compile(*m.content); !compiled) {
      out.error("invalid_content_query", compiled.error());
      out.done();
      return;
    }
  }
  // Without the crash report, a crash could not be pinned on the right file with several tests
  // in flight: the run then tests one file at a time and names each before its test.
  const bool crash_report = install_crash_report();
  SearchVisitor visitor(m, out, mask, exclude, crash_report);
  const auto walked = walk_tree(m.root, m.follow_symlinks, visitor);
  visitor.finish();
  if (!walked) {
    // A root that cannot be searched is an error, not an empty result.
    const int err = walked.error();
    out.error("invalid_root", fmt::format("could not read the search root: {}: {} (os error {})",
                                          m.root, std::strerror(err), err));
  }
  out.done();
}

}  // namespace plimbar::search
