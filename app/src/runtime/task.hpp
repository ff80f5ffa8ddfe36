#pragma once
// Work that an update step asks for, as a value: nothing, a batch of tasks, a blocking job for
// the pool that yields one message, a message delivered after a delay, or a stream of messages.
// An Executor (executor.hpp) runs it; the update step never waits for it.
#include <chrono>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace plimbar::runtime {

// Hands a stream's messages to the executor; `stopped` turns true once nobody listens any more,
// and a well-behaved stream then ends soon.
template <class M>
class Emitter {
 public:
  Emitter(std::function<void(M)> send, std::function<bool()> stopped)
      : send_(std::move(send)), stopped_(std::move(stopped)) {}
  void operator()(M message) const { send_(std::move(message)); }
  bool stopped() const { return stopped_ && stopped_(); }

 private:
  std::function<void(M)> send_;
  std::function<bool()> stopped_;
};

template <class M>
class [[nodiscard]] Task {
 public:
  enum class Kind { None, Batch, Blocking, Delayed, Stream };
  using Job = std::move_only_function<M()>;
  using StreamBody = std::move_only_function<void(const Emitter<M>&)>;

  Task() = default;
  Task(Task&&) noexcept = default;
  Task& operator=(Task&&) noexcept = default;

  static Task none() { return {}; }

  // The tasks run concurrently; a batch of nothing is nothing.
  static Task batch(std::vector<Task> tasks) {
    std::erase_if(tasks, [](const Task& t) { return t.kind_ == Kind::None; });
    if (tasks.empty()) return {};
    if (tasks.size() == 1) return std::move(tasks.front());
    Task t(Kind::Batch);
    t.batch_ = std::move(tasks);
    return t;
  }

  // `job` runs on the blocking pool; what it returns is delivered on the GUI thread.
  static Task blocking(Job job) {
    Task t(Kind::Blocking);
    t.job_ = std::move(job);
    return t;
  }

  // `message` is delivered on the GUI thread once `delay` has passed.
  static Task delayed(std::chrono::milliseconds delay, M message) {
    Task t(Kind::Delayed);
    t.delay_ = delay;
    t.job_ = [m = std::move(message)]() mutable { return std::move(m); };
    return t;
  }

  // `body` runs on the blocking pool and may send any number of messages.
  static Task stream(StreamBody body) {
    Task t(Kind::Stream);
    t.stream_ = std::move(body);
    return t;
  }

  Kind kind() const { return kind_; }
  bool is_none() const { return kind_ == Kind::None; }
  std::chrono::milliseconds delay() const { return delay_; }

  // The same work with every message passed through `f` (where the message is made: on the
  // pool for jobs and streams). `f` must be safe to call from any thread.
  template <class F>
  auto map(F f) && -> Task<std::invoke_result_t<F&, M>> {
    using N = std::invoke_result_t<F&, M>;
    return std::move(*this).map_shared(std::make_shared<F>(std::move(f)), std::type_identity<N>{});
  }

  // Parts for executors.
  std::vector<Task>& batch_parts() { return batch_; }
  Job& job() { return job_; }
  StreamBody& stream_body() { return stream_; }

 private:
  template <class N>
  friend class Task;

  explicit Task(Kind kind) : kind_(kind) {}

  template <class F, class N>
  Task<N> map_shared(std::shared_ptr<F> f, std::type_identity<N>) && {
    using Out = Task<N>;
    switch (kind_) {
      case Kind::None:
        return Out{};
      case Kind::Batch: {
        Out out(Out::Kind::Batch);
        for (Task& part : batch_)
          out.batch_.push_back(std::move(part).map_shared(f, std::type_identity<N>{}));
        return out;
      }
      case Kind::Blocking:
      case Kind::Delayed: {
        Out out(kind_ == Kind::Blocking ? Out::Kind::Blocking : Out::Kind::Delayed);
        out.delay_ = delay_;
        out.job_ = [f, job = std::move(job_)]() mutable { return (*f)(job()); };
        return out;
      }
      case Kind::Stream: {
        Out out(Out::Kind::Stream);
        out.stream_ = [f, body = std::move(stream_)](const Emitter<N>& sink) mutable {
          Emitter<M> inner([&sink, &f](M m) { sink((*f)(std::move(m))); },
                           [&sink] { return sink.stopped(); });
          body(inner);
        };
        return out;
      }
    }
    return Out{};
  }

  Kind kind_ = Kind::None;
  std::vector<Task> batch_;
  Job job_;
  std::chrono::milliseconds delay_{0};
  StreamBody stream_;
};

}  // namespace plimbar::runtime
