/*
 * Runs blocking work on threads that are added under demand and leave when idle, and stops such
 * work through a flag shared between copies. Some tests build a pool with their own thread limit
 * and keep-alive time, others go through spawn_blocking. Results and exceptions come back through
 * futures, and waiting on those also keeps captured local variables alive until the tasks are
 * done.
 */
#include "plugin_host/thread_pool.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <latch>
#include <vector>

#include "plugin_host/cancel_flag.hpp"

using namespace plugin_host;
using namespace std::chrono_literals;

TEST(ThreadPool, GrowsSoThatBlockedWorkNeverStarvesNewWork) {
  ThreadPool pool(64, 200ms);
  // Eight tasks that only finish together: a fixed pool smaller than eight would deadlock.
  constexpr int N = 8;
  // Every task counts down and then waits, so none returns until all eight are running at the same
  // time.
  std::latch all_started(N);
  std::vector<std::future<int>> futures;
  for (int i = 0; i < N; ++i) {
    futures.push_back(pool.submit([&all_started, i] {
      all_started.arrive_and_wait();
      return i * i;
    }));
  }
  for (int i = 0; i < N; ++i)
    EXPECT_EQ(futures[i].get(), i * i);
  // The keep-alive of 200 ms must not have run out by now, or threads could already have left.
  EXPECT_GE(pool.thread_count(), static_cast<std::size_t>(N));
}

TEST(ThreadPool, IdleThreadsEndAndTheLimitQueuesTheRest) {
  ThreadPool pool(2, 50ms);
  std::atomic<int> running{0}, most{0};
  std::vector<std::future<void>> futures;
  for (int i = 0; i < 20; ++i) {
    futures.push_back(pool.submit([&] {
      int now = ++running;
      int seen = most.load();
      // Raises the high-water mark without a lock. A failed exchange reloads seen, so with now at
      // 2 and another task having just stored 2, the loop ends without writing.
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(2ms);
      --running;
    }));
  }
  for (auto& f : futures)
    f.get();
  EXPECT_LE(most.load(), 2);
  // Threads leave after the keep-alive time; poll rather than assume a timing.
  for (int i = 0; i < 200 && pool.thread_count() != 0; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pool.thread_count(), 0u);
  // A pool that has shrunk to zero threads must start one again for new work.
  EXPECT_EQ(pool.submit([] { return 5; }).get(), 5);
}

TEST(ThreadPool, ExceptionsTravelThroughTheFuture) {
  auto f = spawn_blocking([]() -> int { throw std::logic_error("bad"); });
  EXPECT_THROW(f.get(), std::logic_error);
}

TEST(CancelFlag, CopiesShareOneFlag) {
  CancelFlag a;
  CancelFlag b = a;
  CancelFlag other;
  EXPECT_FALSE(b.is_set());
  a.set();
  EXPECT_TRUE(b.is_set());
  EXPECT_TRUE(b.same_as(a));
  EXPECT_FALSE(other.is_set());
  EXPECT_FALSE(other.same_as(a));
}

TEST(CancelFlag, StopsWorkRunningOnThePool) {
  CancelFlag cancel;
  std::atomic<bool> started{false};
  // The flag is captured by value, yet setting the original still ends the loop because copies
  // share their state.
  auto f = spawn_blocking([cancel, &started] {
    started = true;
    int rounds = 0;
    while (!cancel.is_set()) {
      std::this_thread::sleep_for(1ms);
      ++rounds;
    }
    return rounds;
  });
  // Waiting here makes sure the flag is set on a running task, not on one still queued.
  while (!started)
    std::this_thread::yield();
  cancel.set();
  // The count may be zero; what matters is that get returns at all.
  EXPECT_GE(f.get(), 0);
}

TEST(ThreadPool, AForkedChildRunsWorkOnThreadsOfItsOwn) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer runtime's own locks may be held by a parent thread at the fork.
  GTEST_SKIP() << "starting threads in a forked child is not testable under the address sanitizer";
#endif
  // Threads are started and left idle in the parent; the child has none of them.
  std::vector<std::future<int>> warm;
  for (int i = 0; i < 4; ++i)
    warm.push_back(spawn_blocking([i] { return i; }));
  for (auto& f : warm)
    f.get();
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto f = spawn_blocking([] { return 42; });
    // The bounded wait turns work that never runs into exit code 1 instead of a hang. _exit then
    // skips the test framework's and static objects' cleanup, which belongs to the parent.
    const bool done = f.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    ::_exit(done && f.get() == 42 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Tells a normal exit from death by a signal, for which the exit status would mean nothing.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
