/*
 * Throttles the progress reports of running file jobs, turns paths into display names and writes
 * debug records of finished work. A job keeps one stamp for its whole run and passes it to each
 * throttle check, which moves it only when a report is due. The log functions build on the time
 * and rate conversions here.
 */
#include "ops/job.hpp"

#include <fmt/format.h>

#include <memory>
#include <mutex>

#include "runtime/logging.hpp"

namespace plimbar::ops {

namespace {
constexpr const char* LOG_TARGET = "plimbar::ops";
}

ProgressStamp progress_start_stamp() {
  const auto now = std::chrono::steady_clock::now();
  constexpr auto back = std::chrono::milliseconds(100);
  // Within 100 ms of the clock's epoch the stamp stays at now, so the first report then waits the
  // full interval.
  if (now.time_since_epoch() < back) return now;
  return now - back;
}

bool progress_due(ProgressStamp& stamp) {
  const auto now = std::chrono::steady_clock::now();
  // A stamp ahead of the clock counts as not due. The next interval runs from the passing check:
  // with a stamp of 0, a check at 120 ms passes and the next can pass at 170, not 150.
  if (now < stamp || now - stamp < PROGRESS_INTERVAL) return false;
  stamp = now;
  return true;
}

std::string item_name(std::string_view path) {
  // One character is kept, so "/" ends as an empty name and gives "?", while "a/b//" gives "b".
  while (path.size() > 1 && path.back() == '/')
    path.remove_suffix(1);
  const auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "/" || name == "." || name == "..") return "?";
  return std::string(name);
}

plugin_host::ProgressCallback forward_progress(EventSender sender) {
  struct Shared {
    std::mutex mutex;
    EventSender sender;
  };
  // Copies of the callback share this one sender and its mutex.
  auto shared = std::make_shared<Shared>();
  shared->sender = std::move(sender);
  return [shared](const plugin_host::ProgressReport& report) {
    std::unique_lock lock(shared->mutex, std::try_to_lock);
    if (!lock.owns_lock()) return;  // another report is being put in: this one is dropped
    shared->sender.try_send(event::Progress{report.message, 0, report.done});
  };
}

std::uint64_t elapsed_ms(std::chrono::nanoseconds elapsed) {
  if (elapsed.count() <= 0) return 0;
  // Part milliseconds are cut off: 1,999,999 ns gives 1.
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

double mib_per_second(std::uint64_t bytes, std::chrono::nanoseconds elapsed) {
  if (elapsed.count() <= 0) return 0.0;
  const double secs = static_cast<double>(elapsed.count()) / 1e9;
  // 52,428,800 bytes in 2 s give 25.0.
  return static_cast<double>(bytes) / secs / 1048576.0;
}

void log_file_done(std::string_view op, std::string_view file, std::uint64_t bytes,
                   std::chrono::nanoseconds elapsed) {
  // Tested first so that no text is formatted when debug logging is off.
  if (!runtime::log_enabled(runtime::LogLevel::Debug, LOG_TARGET)) return;
  runtime::log_debug(LOG_TARGET, fmt::format("{} file done", op),
                     {{"op", std::string(op)},
                      {"file", std::string(file)},
                      {"bytes", std::to_string(bytes)},
                      {"elapsed_ms", std::to_string(elapsed_ms(elapsed))},
                      {"mb_per_s", fmt::format("{}", mib_per_second(bytes, elapsed))},
                      {"src_scheme", "file"},
                      {"dst_scheme", "file"}});
}

void log_batch_done(std::string_view op, std::uint64_t files, std::chrono::nanoseconds elapsed,
                    std::string_view scheme) {
  if (!runtime::log_enabled(runtime::LogLevel::Debug, LOG_TARGET)) return;
  runtime::log_debug(LOG_TARGET, fmt::format("{} batch done", op),
                     {{"op", std::string(op)},
                      {"files", std::to_string(files)},
                      {"elapsed_ms", std::to_string(elapsed_ms(elapsed))},
                      {"scheme", std::string(scheme)}});
}

}  // namespace plimbar::ops
