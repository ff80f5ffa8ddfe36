#pragma once
// Blocking work for the pool whose failure, an unexpected one included, comes back as a text.
#include <exception>
#include <string>
#include <type_traits>
#include <utility>

#include <plimbar/expected.hpp>

#include "runtime/task.hpp"

namespace plimbar::util {

// A task that runs `job` (returning plimbar::expected<T, std::string>) on the blocking pool
// and hands its result to `done`, which makes the message. A job that throws yields an error
// that describes the failure ("blocking task failed: ..."), so the caller reports it like any
// other failure of the work instead of losing the program with it.
template <class M, class Job, class Done>
runtime::Task<M> run_blocking(Job job, Done done) {
  return runtime::Task<M>::blocking([job = std::move(job), done = std::move(done)]() mutable -> M {
    using Result = std::invoke_result_t<Job&>;
    Result result = [&]() -> Result {
      try {
        return job();
      } catch (const std::exception& e) {
        return plimbar::unexpected(std::string("blocking task failed: ") + e.what());
      } catch (...) {
        return plimbar::unexpected(std::string("blocking task failed: unknown exception"));
      }
    }();
    return done(std::move(result));
  });
}

}  // namespace plimbar::util
