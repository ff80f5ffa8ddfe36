/*
 * Passes stream messages from one sender to one receiver through a bounded queue, and keeps spare
 * chunks for reuse. Both ends share one state whose mutex guards the queue and the closed flags. A
 * full queue blocks the sender until the receiver takes a message or closes.
 */
#include "chunk_channel.hpp"

namespace tarwell {

plugin_protocol::Bytes PassBlock::take_spare() {
  std::lock_guard lock(spare_mutex_);
  if (spares_.empty()) return {};
  plugin_protocol::Bytes b = std::move(spares_.back());
  spares_.pop_back();
  return b;
}

void PassBlock::give_back(plugin_protocol::Bytes&& chunk) {
  std::lock_guard lock(spare_mutex_);
  // When the pool is full the chunk is not moved from and stays with the caller.
  if (spares_.size() < MAX_SPARES) spares_.push_back(std::move(chunk));
}

ChunkSender& ChunkSender::operator=(ChunkSender&& other) noexcept {
  if (this != &other) {
    close();
    s_ = std::move(other.s_);
  }
  return *this;
}

bool ChunkSender::send(StreamMessage message, PassBlock* block, std::uint64_t tag) {
  if (!s_) return false;
  std::unique_lock lock(s_->mutex);
  if (s_->queue.size() >= s_->capacity && !s_->receiver_closed) {
    // The tag is visible in the block only while this send waits; 0 means it is not waiting.
    if (block) block->waiting_tag.store(tag);
    s_->writable.wait(lock, [&] { return s_->queue.size() < s_->capacity || s_->receiver_closed; });
    if (block) block->waiting_tag.store(0);
  }
  // Checked again after the wait, since closing the receiver also ends it; the message is then
  // dropped.
  if (s_->receiver_closed) return false;
  s_->queue.push_back(std::move(message));
  s_->readable.notify_one();
  return true;
}

void ChunkSender::close() {
  if (!s_) return;
  {
    std::lock_guard lock(s_->mutex);
    s_->sender_closed = true;
  }
  s_->readable.notify_all();
  s_.reset();
}

ChunkReceiver& ChunkReceiver::operator=(ChunkReceiver&& other) noexcept {
  if (this != &other) {
    close();
    s_ = std::move(other.s_);
  }
  return *this;
}

Wait ChunkReceiver::receive_for(std::chrono::milliseconds timeout, StreamMessage& out) {
  if (!s_) return Wait::Closed;
  std::unique_lock lock(s_->mutex);
  bool ready =
      s_->readable.wait_for(lock, timeout, [&] { return !s_->queue.empty() || s_->sender_closed; });
  if (!ready) return Wait::TimedOut;
  // The queue is tested before reporting the close, so messages sent before the sender closed are
  // still delivered.
  if (s_->queue.empty()) return Wait::Closed;
  out = std::move(s_->queue.front());
  s_->queue.pop_front();
  s_->writable.notify_one();
  return Wait::Message;
}

void ChunkReceiver::close() {
  if (!s_) return;
  {
    std::lock_guard lock(s_->mutex);
    s_->receiver_closed = true;
    // Undelivered messages are discarded here, and the notification below releases a sender
    // blocked on a full queue.
    s_->queue.clear();
  }
  s_->writable.notify_all();
  s_.reset();
}

std::pair<ChunkSender, ChunkReceiver> make_chunk_channel(std::size_t capacity) {
  auto s = std::make_shared<detail::ChannelState>();
  // Needs to be at least 1: with 0, send would wait until the receiver closes.
  s->capacity = capacity;
  return {ChunkSender(s), ChunkReceiver(s)};
}

}  // namespace tarwell
