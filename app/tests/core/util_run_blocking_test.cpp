/*
 * Checks that run_blocking turns whatever a job does, return a value, return an error or throw,
 * into one message. The job's result goes through `describe`, and an exception reaches it as an
 * error text with a fixed prefix.
 */
#include "util/run_blocking.hpp"

#include <filesystem>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

using plimbar::util::run_blocking;
using Result = plimbar::expected<int, std::string>;

namespace {

// Runs the task's job the way the pool would and returns the message it yields.
std::string run(plimbar::runtime::Task<std::string> task) {
  // No pool is involved: job() hands out the callable, and the second call runs it on this thread.
  EXPECT_EQ(task.kind(), plimbar::runtime::Task<std::string>::Kind::Blocking);
  return task.job()();
}

std::string describe(Result r) {
  return r ? "ok " + std::to_string(*r) : "error " + r.error();
}

}  // namespace

TEST(RunBlocking, ResultOrFailureText) {
  struct Case {
    const char* name;
    std::function<Result()> job;
    std::string message;
  };
  const Case cases[] = {
      {"value", [] { return Result(42); }, "ok 42"},
      {"own error", [] { return Result(plimbar::unexpected(std::string("disk full"))); },
       "error disk full"},
      {"exception", []() -> Result { throw std::runtime_error("boom"); },
       "error blocking task failed: boom"},
      {"non-standard exception", []() -> Result { throw 7; },
       "error blocking task failed: unknown exception"},
      {"file-system exception",
       []() -> Result {
         return Result(
             static_cast<int>(std::filesystem::file_size("/nonexistent/plimbar-run-blocking")));
       },
       ""},
  };
  for (const auto& c : cases) {
    std::string got = run(run_blocking<std::string>(c.job, describe));
    // An empty message marks the row whose full wording comes from the standard library; only the
    // prefix and the system's reason are compared.
    if (c.message.empty()) {
      EXPECT_TRUE(got.starts_with("error blocking task failed: ")) << got;
      EXPECT_NE(got.find("No such file or directory"), std::string::npos) << got;
    } else {
      EXPECT_EQ(got, c.message) << c.name;
    }
  }
}
