#include "lzma2_encoder.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace sevenz::detail {

namespace {

// Input handed to the encoder at a time, so that a stored stretch is noticed soon after the
// encoder has written it.
constexpr std::size_t FEED_BYTES = std::size_t{64} << 10;

// A chunk whose bytes carry fewer bits each than this goes to the encoder: random bytes carry
// 8 (a 64 KiB sample of them measures above 7.99).
constexpr double COMPRESSIBLE_BELOW_BITS = 7.97;

// LZMA2 control bytes: the end of the stream, and a stored chunk with or without a fresh
// dictionary. An LZMA chunk has the top bit set.
constexpr std::uint8_t END_MARK = 0x00;
constexpr std::uint8_t STORED_RESET = 0x01;
constexpr std::uint8_t STORED = 0x02;

Error encoder_failure() {
  return Error{Error::Kind::Io, "LZMA2 encoder failed", 0};
}

}  // namespace

bool looks_compressible(std::span<const std::uint8_t> data) {
  if (data.empty()) return false;
  std::array<std::uint32_t, 256> count{};
  for (std::uint8_t b : data)
    ++count[b];
  const double n = static_cast<double>(data.size());
  double sum = 0;  // sum of c * log2(c)
  for (std::uint32_t c : count)
    if (c > 1) sum += c * std::log2(static_cast<double>(c));
  const double bits = std::log2(n) - sum / n;
  return bits < COMPRESSIBLE_BELOW_BITS;
}

void Lzma2Encoder::ChunkScan::feed(const std::uint8_t* d, std::size_t n) {
  while (n > 0) {
    if (skip_ > 0) {
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(skip_, n));
      skip_ -= take;
      d += take;
      n -= take;
      continue;
    }
    head_[head_have_++] = *d++;
    --n;
    const std::uint8_t control = head_[0];
    if (head_have_ == 1) {
      if (control == END_MARK) {
        head_have_ = 0;
        continue;
      }
      // A stored chunk has two size bytes; an LZMA chunk four, and a properties byte when
      // its control says so.
      head_need_ = control < 0x80 ? 3 : (control >= 0xC0 ? 6 : 5);
    }
    if (head_have_ < head_need_) continue;
    if (control < 0x80) {
      const std::uint64_t size = ((std::uint64_t{head_[1]} << 8) | head_[2]) + 1;
      stored_run_ += size;
      skip_ = size;
    } else {
      stored_run_ = 0;
      skip_ = ((std::uint64_t{head_[3]} << 8) | head_[4]) + 1;
    }
    head_have_ = 0;
  }
}

Lzma2Encoder::~Lzma2Encoder() {
  lzma_end(&strm_);
}

Result<void> Lzma2Encoder::start(const lzma_options_lzma& options) {
  options_ = options;
  emitted_ = false;
  stored_.clear();
  stored_since_try_ = 0;
  return start_encoder();
}

Result<void> Lzma2Encoder::start_encoder() {
  strm_.allocator = allocator_;
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &options_}, {LZMA_VLI_UNKNOWN, nullptr}};
  if (lzma_raw_encoder(&strm_, filters) != LZMA_OK)
    return plimbar::unexpected(Error{Error::Kind::Io, "cannot start the LZMA2 encoder", 0});
  encoding_ = true;
  scan_.reset();
  return {};
}

Result<void> Lzma2Encoder::put(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    if (encoding_) {
      const std::size_t n = std::min(data.size(), FEED_BYTES);
      if (auto r = feed_encoder(data.data(), n); !r) return r;
      data = data.subspan(n);
      continue;
    }
    const std::size_t n = std::min(data.size(), STORED_CHUNK_BYTES - stored_.size());
    stored_.insert(stored_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    data = data.subspan(n);
    if (stored_.size() < STORED_CHUNK_BYTES) continue;
    if (looks_compressible(stored_) || stored_since_try_ >= RETRY_BYTES) {
      // The encoder starts on a fresh dictionary: it never sees the stored data before.
      if (auto r = start_encoder(); !r) return r;
      auto r = feed_encoder(stored_.data(), stored_.size());
      stored_.clear();
      if (!r) return r;
    } else if (auto r = flush_stored(); !r) {
      return r;
    }
  }
  return {};
}

Result<void> Lzma2Encoder::finish() {
  if (encoding_) return run_encoder(LZMA_FINISH, true);
  if (auto r = flush_stored(); !r) return r;
  return emit(&END_MARK, 1);
}

Result<void> Lzma2Encoder::feed_encoder(const std::uint8_t* d, std::size_t n) {
  strm_.next_in = d;
  strm_.avail_in = n;
  if (auto r = run_encoder(LZMA_RUN, true); !r) return r;
  if (scan_.stored_run() < STORED_RUN_BYTES) return {};
  // The encoder stores what it is given: what it holds is encoded, the rest is stored.
  if (auto r = close_encoder(); !r) return r;
  encoding_ = false;
  stored_since_try_ = 0;
  return {};
}

Result<void> Lzma2Encoder::close_encoder() {
  return run_encoder(LZMA_FINISH, false);
}

Result<void> Lzma2Encoder::run_encoder(lzma_action action, bool keep_end_mark) {
  std::uint8_t buf[1 << 16];
  for (;;) {
    strm_.next_out = buf;
    strm_.avail_out = sizeof buf;
    const lzma_ret r = lzma_code(&strm_, action);
    std::size_t n = sizeof buf - strm_.avail_out;
    if (r == LZMA_STREAM_END && !keep_end_mark) {
      // The stream goes on after the encoder's part: its end mark is left out.
      if (n == 0 || buf[n - 1] != END_MARK) return plimbar::unexpected(encoder_failure());
      --n;
    }
    scan_.feed(buf, n);
    if (auto w = emit(buf, n); !w) return w;
    if (r == LZMA_STREAM_END) return {};
    if (r != LZMA_OK) return plimbar::unexpected(encoder_failure());
    if (action == LZMA_RUN && strm_.avail_in == 0 && strm_.avail_out != 0) return {};
  }
}

Result<void> Lzma2Encoder::flush_stored() {
  if (stored_.empty()) return {};
  const std::size_t size_less_one = stored_.size() - 1;
  // The first chunk of a stream starts the decoder's dictionary; later ones add to it.
  const std::uint8_t head[3] = {emitted_ ? STORED : STORED_RESET,
                                static_cast<std::uint8_t>(size_less_one >> 8),
                                static_cast<std::uint8_t>(size_less_one)};
  if (auto r = emit(head, sizeof head); !r) return r;
  if (auto r = emit(stored_.data(), stored_.size()); !r) return r;
  stored_since_try_ += stored_.size();
  stored_.clear();
  return {};
}

Result<void> Lzma2Encoder::emit(const std::uint8_t* d, std::size_t n) {
  if (n == 0) return {};
  emitted_ = true;
  return sink_(d, n);
}

}  // namespace sevenz::detail
