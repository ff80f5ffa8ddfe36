#pragma once
// One block's LZMA2 stream. liblzma encodes the data, except where the encoder itself has
// just stored a long stretch uncompressed (random or already compressed data): the data after
// such a stretch is framed as LZMA2's stored chunks without running the encoder over it, which
// costs as much per byte as compressing text. The stored data is sampled as it passes, and the
// encoder is started again as soon as a chunk looks compressible, and in any case after every
// few MiB stored. Data the encoder shrinks never leaves it; what is given up is a match from
// data after a stored stretch back into it, as the encoder starts again on a fresh dictionary
// (a file holding the same random stretch twice keeps both).
#include <lzma.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "sevenz/archive.hpp"

namespace sevenz::detail {

class Lzma2Encoder {
 public:
  // Where the stream's bytes go, in order.
  using Sink = std::function<Result<void>(const std::uint8_t*, std::size_t)>;

  // Stored data the encoder has just produced, in a row, after which it is set aside.
  static constexpr std::uint64_t STORED_RUN_BYTES = std::uint64_t{256} << 10;
  // Stored bytes after which the encoder is tried again even on data that looks random.
  static constexpr std::uint64_t RETRY_BYTES = std::uint64_t{4} << 20;
  // The size of a stored chunk this class writes (the most LZMA2 allows).
  static constexpr std::size_t STORED_CHUNK_BYTES = std::size_t{64} << 10;

  Lzma2Encoder(const lzma_allocator* allocator, Sink sink)
      : allocator_(allocator), sink_(std::move(sink)) {}
  ~Lzma2Encoder();
  Lzma2Encoder(const Lzma2Encoder&) = delete;
  Lzma2Encoder& operator=(const Lzma2Encoder&) = delete;

  // Starts a new stream with these options. The encoder's memory is kept from the stream
  // before where its sizes stay the same.
  Result<void> start(const lzma_options_lzma& options);
  Result<void> put(std::span<const std::uint8_t> data);
  // Writes the rest of the stream and its end mark.
  Result<void> finish();

 private:
  // Follows the chunk headers of the encoder's output to learn how much of the input it
  // stored uncompressed in a row.
  class ChunkScan {
   public:
    void reset() { *this = ChunkScan{}; }
    void feed(const std::uint8_t* d, std::size_t n);
    std::uint64_t stored_run() const { return stored_run_; }

   private:
    std::uint8_t head_[6] = {};
    std::size_t head_have_ = 0, head_need_ = 1;
    std::uint64_t skip_ = 0;
    std::uint64_t stored_run_ = 0;
  };

  Result<void> start_encoder();
  Result<void> feed_encoder(const std::uint8_t* d, std::size_t n);
  // Ends the encoder's part of the stream without its end mark.
  Result<void> close_encoder();
  Result<void> run_encoder(lzma_action action, bool keep_end_mark);
  Result<void> store(const std::uint8_t* d, std::size_t n);
  Result<void> flush_stored();
  Result<void> emit(const std::uint8_t* d, std::size_t n);

  const lzma_allocator* allocator_;
  Sink sink_;
  lzma_stream strm_ = LZMA_STREAM_INIT;
  lzma_options_lzma options_{};
  bool encoding_ = false;  // the encoder has the data; else it is stored
  bool emitted_ = false;   // some chunk of this stream is written
  ChunkScan scan_;
  std::vector<std::uint8_t> stored_;  // the stored chunk being gathered
  std::uint64_t stored_since_try_ = 0;
};

// Whether a byte histogram says that the encoder would gain on this data: its order-0 entropy
// is clearly below the 8 bits of random bytes.
bool looks_compressible(std::span<const std::uint8_t> data);

}  // namespace sevenz::detail
