// Read streams: a worker thread per open stream hands member data to the serve loop
// through a bounded channel.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "plugin_protocol/runtime.hpp"

namespace plugin_protocol {

namespace detail {
// State shared by both ends of a channel. The mutex guards the queue and both closed flags, while
// the capacity stays as constructed. One condition variable serves the waiting sender and the
// waiting receiver, hence notify_all after each change.
struct StreamChannelState {
  explicit StreamChannelState(std::size_t cap) : capacity(cap) {}
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<StreamMessage> queue;
  std::size_t capacity;
  bool sender_closed = false;
  bool receiver_closed = false;
};
}  // namespace detail

StreamSender::StreamSender(std::shared_ptr<detail::StreamChannelState> state)
    : state_(std::move(state)) {}

// The old channel is closed before the new one is taken over; otherwise its receiver could wait
// forever for a sender that no longer exists.
StreamSender& StreamSender::operator=(StreamSender&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

StreamSender::~StreamSender() {
  close();
}

// Marks the end of the data but leaves queued messages in place for the receiver to drain. Calling
// it again, or on a moved-from sender, does nothing.
void StreamSender::close() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->sender_closed = true;
  }
  state_->changed.notify_all();
  state_.reset();
}

// Blocks while the queue is full, which keeps a fast producer from piling up data in memory. False
// means the message was dropped because the receiver is gone or this end is closed, and the
// producer should stop.
bool StreamSender::push(StreamMessage message) {
  if (!state_) return false;
  std::unique_lock lock(state_->mutex);
  state_->changed.wait(
      lock, [&] { return state_->receiver_closed || state_->queue.size() < state_->capacity; });
  if (state_->receiver_closed) return false;
  state_->queue.push_back(std::move(message));
  lock.unlock();
  state_->changed.notify_all();
  return true;
}

bool StreamSender::send(Bytes chunk) {
  return push(StreamMessage(std::move(chunk)));
}

bool StreamSender::fail(std::string text) {
  return push(StreamFailure{std::move(text)});
}

StreamReceiver::StreamReceiver(std::shared_ptr<detail::StreamChannelState> state)
    : state_(std::move(state)) {}

StreamReceiver& StreamReceiver::operator=(StreamReceiver&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

StreamReceiver::~StreamReceiver() {
  close();
}

// Drops what is still queued and wakes a sender blocked on a full queue, whose push then returns
// false. This is how an abandoned worker gets to end.
void StreamReceiver::close() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->receiver_closed = true;
    state_->queue.clear();
  }
  state_->changed.notify_all();
  state_.reset();
}

std::optional<StreamMessage> StreamReceiver::receive() {
  if (!state_) return std::nullopt;
  std::unique_lock lock(state_->mutex);
  state_->changed.wait(lock, [&] { return state_->sender_closed || !state_->queue.empty(); });
  // Reached with an empty queue only once the sender has closed, so nothing means the end, and
  // messages queued before the close are still delivered first.
  if (state_->queue.empty()) return std::nullopt;
  StreamMessage m = std::move(state_->queue.front());
  state_->queue.pop_front();
  lock.unlock();
  state_->changed.notify_all();
  return m;
}

std::pair<StreamSender, StreamReceiver> make_stream_channel(std::size_t capacity) {
  // With a capacity of 0 the sender would never find room and would wait until the receiver
  // closed, so at least one slot is kept.
  auto state = std::make_shared<detail::StreamChannelState>(capacity == 0 ? 1 : capacity);
  return {StreamSender(state), StreamReceiver(state)};
}

StreamReceiver start_stream_worker(StreamProducer producer) {
  auto [sender, receiver] = make_stream_channel();
  // The thread owns the sender; its end closes the channel. Detached: it ends by itself
  // once the member is read or the receiver is dropped.
  std::thread([p = std::move(producer), s = std::move(sender)]() mutable {
    p(s);
    s.close();
  }).detach();
  // A structured binding is not moved implicitly on return, so the move has to be spelled out.
  return std::move(receiver);
}

StreamTable::StreamTable(std::size_t max_open) : max_open_(max_open) {}

Reply StreamTable::open(StreamProducer producer) {
  // Each open stream holds a thread and a file handle until it is read out or closed;
  // a host that forgets streams must not exhaust either.
  if (streams_.size() >= max_open_)
    return reply::Error{ErrorCode::Other,
                        "too many open read streams (" + std::to_string(max_open_) + ")"};
  // Ids only count up, so a late request for a finished stream does not reach a newer one.
  const std::uint64_t id = next_id_++;
  streams_.emplace(id, start_stream_worker(std::move(producer)));
  return reply::StreamId{id};
}

// Waits for the worker's next message. An empty reply marks the end, after which the id is
// forgotten and another read gives the unknown stream error. A failure also removes the stream.
Reply StreamTable::read(std::uint64_t stream_id) {
  auto it = streams_.find(stream_id);
  if (it == streams_.end())
    return reply::Error{ErrorCode::Other, "unknown stream " + std::to_string(stream_id)};
  auto message = it->second.receive();
  if (!message) {
    streams_.erase(it);
    return reply::Bytes{};
  }
  if (auto* chunk = std::get_if<Bytes>(&*message)) return reply::Bytes{std::move(*chunk)};
  // The text is moved out of the message before the stream is erased, and the marker text is
  // turned into its own error code so that the host can tell a wrong password from other failures.
  std::string text = std::move(std::get<StreamFailure>(*message).text);
  streams_.erase(it);
  if (text == WRONG_PASSWORD_MARKER)
    return reply::Error{ErrorCode::WrongPassword, "wrong password"};
  return reply::Error{ErrorCode::Other, std::move(text)};
}

// Erasing destroys the receiver, which releases a blocked worker. An unknown or already finished
// id is also answered with Ok.
Reply StreamTable::close(std::uint64_t stream_id) {
  streams_.erase(stream_id);
  return reply::Ok{};
}

// Produces a byte range of a file in chunks; the file is opened on the worker thread, when the
// producer runs. Without a length it reads to the end of the file.
StreamProducer file_region_producer(std::string path, std::uint64_t offset,
                                    std::optional<std::uint64_t> length) {
  return [path = std::move(path), offset, length](StreamSender& out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      out.fail(std::strerror(errno));
      return;
    }
    Bytes buf(STREAM_CHUNK_SIZE);
    std::uint64_t pos = offset;
    std::uint64_t left = length.value_or(UINT64_MAX);
    while (left > 0) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
      const ssize_t n = ::pread(fd, buf.data(), want, static_cast<off_t>(pos));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        out.fail(std::strerror(errno));
        break;
      }
      // A region reaching past the end of the file ends early without a failure: offset 90 and
      // length 20 in a file of 100 bytes deliver 10 bytes.
      if (n == 0) break;
      const auto got = static_cast<std::size_t>(n);
      // Sends just the bytes read, as pread may return fewer than asked; position and remainder
      // then advance by that amount. A refused send ends the loop, and the descriptor is still
      // closed below.
      if (!out.send(Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got)))) break;
      pos += got;
      left -= got;
    }
    ::close(fd);
  };
}

}  // namespace plugin_protocol
