/*
 * Sends one returning and two throwing jobs through a ThreadExecutor, whose pool runs them while
 * this thread runs the loop until the answer is there.
 */
#include "runtime/executor.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "plugin_host/thread_pool.hpp"
#include "runtime/event_loop.hpp"

using namespace plimbar::runtime;

// A job something waits on answers through the program's executor whatever it throws; what it
// returns when it does not throw is its answer.
TEST(ThreadExecutor, AnAnsweringJobAnswersWhateverItThrows) {
  struct Case {
    std::function<std::string()> job;
    std::string answer;
  };
  // The number 42 is no std::exception and has no text to pass on, so it gets the fixed wording.
  const Case cases[] = {
      {[] { return std::string("installed"); }, "installed"},
      {[]() -> std::string { throw std::runtime_error("disk gone"); }, "failed: disk gone"},
      {[]() -> std::string { throw 42; }, "failed: unknown exception"},
  };
  auto loop = std::make_shared<LoopDispatcher>();
  plugin_host::ThreadPool pool(2);
  std::optional<std::string> answer;
  ThreadExecutor<std::string> exec(
      loop, [&](std::string m) { answer = std::move(m); }, pool);
  for (const Case& c : cases) {
    // Without the reset, the answer of the case before would end the wait at once.
    answer.reset();
    exec.run(Task<std::string>::blocking(
        answering(c.job, [](std::string error) { return "failed: " + error; })));
    // The time limit turns a lost answer into a failure instead of a hang.
    ASSERT_TRUE(loop->run_until([&] { return answer.has_value(); }, std::chrono::seconds(30)))
        << c.answer;
    EXPECT_EQ(*answer, c.answer);
  }
}
