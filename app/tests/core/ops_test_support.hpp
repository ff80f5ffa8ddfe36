#pragma once
// Collecting the events of a job, with an optional hook that acts on each one as it arrives
// (for example, setting the cancel flag when the first progress record shows up).
#include <sys/mount.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "ops/job.hpp"

namespace plimbar::fstest {

using namespace plimbar::ops;

class EventCollector {
 public:
  explicit EventCollector(std::function<void(const JobEvent&)> hook = {}) : hook_(std::move(hook)) {
    auto [tx, rx] = make_event_channel();
    tx_ = std::move(tx);
    thread_ = std::thread([this, rx = std::move(rx)]() mutable {
      while (auto e = rx.recv()) {
        if (hook_) hook_(*e);
        std::lock_guard l(m_);
        events_.push_back(std::move(*e));
      }
    });
  }
  ~EventCollector() {
    if (thread_.joinable()) finish();
  }
  const EventSender& sender() const { return tx_; }
  // Waits until every sender is gone, then returns everything received.
  std::vector<JobEvent> finish() {
    tx_.reset();
    thread_.join();
    return events_;
  }

 private:
  std::function<void(const JobEvent&)> hook_;
  EventSender tx_;
  std::thread thread_;
  std::mutex m_;
  std::vector<JobEvent> events_;
};

template <class T>
std::vector<T> only(const std::vector<JobEvent>& events) {
  std::vector<T> out;
  for (const auto& e : events) {
    if (const auto* v = std::get_if<T>(&e)) out.push_back(*v);
  }
  return out;
}

inline JobOutcome final_outcome(const std::vector<JobEvent>& events) {
  auto finished = only<event::Finished>(events);
  if (finished.size() != 1) return outcome::Error{"expected exactly one Finished event"};
  return finished.front().outcome;
}

inline std::string error_text(const JobOutcome& o) {
  if (const auto* e = std::get_if<outcome::Error>(&o)) return e->text;
  return std::holds_alternative<outcome::Done>(o) ? "<done>" : "<cancelled>";
}

inline std::string pattern(std::size_t n, unsigned seed = 7) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s)
    c = static_cast<char>(gen());
  return s;
}

// A small file system of its own, so that a copy can run out of room for real.
class SmallFs {
 public:
  explicit SmallFs(const std::filesystem::path& where, const char* size) : path_(where) {
    std::filesystem::create_directories(path_);
    const std::string opts = std::string("size=") + size;
    mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", 0, opts.c_str()) == 0;
  }
  ~SmallFs() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  std::filesystem::path path_;
  bool mounted_ = false;
};

}  // namespace plimbar::fstest
