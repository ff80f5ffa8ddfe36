#pragma once
// The log file output: a bounded queue that drops new lines when full, and a background
// writer that appends to `plimbar.log.YYYY-MM-DD`, switching files at UTC midnight.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace plimbar::runtime {

class BoundedLineQueue {
 public:
  explicit BoundedLineQueue(std::size_t capacity) : capacity_(capacity) {}
  // False (and the line dropped) when the queue is full or closed.
  bool try_push(std::string line);
  // Waits for lines; an empty result means the queue was closed and is drained.
  std::deque<std::string> pop_all();
  void close();
  std::size_t dropped() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  std::size_t capacity_;
  std::size_t dropped_ = 0;
  bool closed_ = false;
};

using LogClock = std::function<std::chrono::system_clock::time_point()>;

// "YYYY-MM-DD" of a time point in UTC.
std::string utc_date(std::chrono::system_clock::time_point t);

class DailyLogFile {
 public:
  static constexpr std::size_t kQueueLines = 128'000;

  // Opens today's file at once; `ok()` is false when it cannot be opened.
  DailyLogFile(std::filesystem::path folder, LogClock clock, std::size_t queue_lines = kQueueLines);
  ~DailyLogFile();
  DailyLogFile(const DailyLogFile&) = delete;
  DailyLogFile& operator=(const DailyLogFile&) = delete;

  bool ok() const { return ok_; }
  // Hands one complete line (with its line feed) to the writer; never blocks on the disk.
  bool push(std::string line) { return state_->queue.try_push(std::move(line)); }
  // Stops taking lines and waits up to `timeout` for the writer to write what is queued.
  void shutdown(std::chrono::milliseconds timeout);
  std::size_t dropped() const { return state_->queue.dropped(); }

 private:
  // Shared with the writer thread, which keeps it alive if it has to be left behind.
  struct State {
    State(std::filesystem::path f, LogClock c, std::size_t lines)
        : folder(std::move(f)), clock(std::move(c)), queue(lines) {}
    ~State();
    void run();
    bool open_for(const std::string& day);

    std::filesystem::path folder;
    LogClock clock;
    BoundedLineQueue queue;
    int fd = -1;
    std::string day;
    std::mutex done_mutex;
    std::condition_variable done_cv;
    bool done = false;
  };
  std::shared_ptr<State> state_;
  std::thread thread_;
  bool ok_ = false;
  std::atomic<bool> stopped_{false};
};

}  // namespace plimbar::runtime
