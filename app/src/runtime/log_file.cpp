/*
 * Passes log lines from the callers to one writer thread, which appends them to a file named after
 * the UTC day. push only touches the queue; the writer takes whole batches, joins them in a buffer
 * and changes files when the date changes. Closing the queue lets the writer finish what is left,
 * set done and end, which is what shutdown waits for.
 */
#include "runtime/log_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include <fmt/format.h>

namespace plimbar::runtime {

bool BoundedLineQueue::try_push(std::string line) {
  {
    std::lock_guard lock(mutex_);
    // Lines refused after close count as dropped too, just like those that find the queue full.
    if (closed_ || lines_.size() >= capacity_) {
      ++dropped_;
      return false;
    }
    lines_.push_back(std::move(line));
  }
  cv_.notify_one();
  return true;
}

std::deque<std::string> BoundedLineQueue::pop_all() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return closed_ || !lines_.empty(); });
  std::deque<std::string> out;
  // Taking the whole queue in one swap keeps the lock short and leaves room for a full capacity of
  // new lines while the batch is written.
  out.swap(lines_);
  return out;
}

void BoundedLineQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  cv_.notify_all();
}

std::size_t BoundedLineQueue::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

std::string utc_date(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

DailyLogFile::DailyLogFile(std::filesystem::path folder, LogClock clock, std::size_t queue_lines)
    : state_(std::make_shared<State>(std::move(folder), std::move(clock), queue_lines)) {
  // Without a file no thread starts, and shutdown then returns at its joinable check.
  if (!state_->open_for(utc_date(state_->clock()))) return;
  ok_ = true;
  thread_ = std::thread([s = state_] { s->run(); });
}

DailyLogFile::~DailyLogFile() {
  shutdown(std::chrono::seconds(2));
}

DailyLogFile::State::~State() {
  if (fd >= 0) ::close(fd);
}

bool DailyLogFile::State::open_for(const std::string& new_day) {
  auto path = folder / ("plimbar.log." + new_day);
  // The new file is opened before the old one is closed, so a failure leaves fd and day as they
  // were, and the next line tries again.
  int nfd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (nfd < 0) return false;
  if (fd >= 0) ::close(fd);
  fd = nfd;
  day = new_day;
  return true;
}

void DailyLogFile::State::run() {
  for (;;) {
    auto lines = queue.pop_all();
    if (lines.empty()) break;
    std::string buf;
    auto flush = [&] {
      size_t off = 0;
      while (off < buf.size()) {
        ssize_t n = ::write(fd, buf.data() + off, buf.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // a full disk loses lines rather than stalling the program
        // A write may take only part: if 60 of 100 bytes went out, the next call starts at byte 60
        // with 40 left.
        off += static_cast<size_t>(n);
      }
      buf.clear();
    };
    for (auto& line : lines) {
      std::string today = utc_date(clock());
      if (today != day) {
        // Lines already gathered belong to the old day and must go out before fd changes.
        flush();
        open_for(today);  // on failure the old file goes on
      }
      buf += line;
    }
    flush();
  }
  std::lock_guard lock(done_mutex);
  done = true;
  done_cv.notify_all();
}

void DailyLogFile::shutdown(std::chrono::milliseconds timeout) {
  // Only the first call gets past the exchange, so the destructor does nothing after an explicit
  // shutdown.
  if (stopped_.exchange(true) || !thread_.joinable()) return;
  state_->queue.close();
  std::unique_lock lock(state_->done_mutex);
  if (state_->done_cv.wait_for(lock, timeout, [&] { return state_->done; })) {
    lock.unlock();
    thread_.join();
  } else {
    // A stalled disk must not hold the process at exit; the thread keeps its state alive.
    lock.unlock();
    thread_.detach();
  }
}

}  // namespace plimbar::runtime
