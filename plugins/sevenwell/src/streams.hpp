#pragma once
// Pull-based byte streams that the coders of one block are chained with.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sevenz/archive.hpp"

namespace sevenz::detail {

class Stream {
 public:
  virtual ~Stream() = default;
  // Up to `len` bytes; 0 only at the end of the stream.
  virtual Result<std::size_t> read(std::uint8_t* buf, std::size_t len) = 0;
};

using StreamPtr = std::unique_ptr<Stream>;

// A buffered view on an input stream for decoders that consume bytes in chunks.
class InputBuffer {
 public:
  explicit InputBuffer(StreamPtr in, std::size_t capacity = 1 << 16)
      : in_(std::move(in)), buf_(capacity) {}
  // Refills when empty; false at the end of the input.
  Result<bool> fill();
  const std::uint8_t* data() const { return buf_.data() + pos_; }
  std::size_t available() const { return end_ - pos_; }
  void consume(std::size_t n) { pos_ += n; }
  Stream& stream() { return *in_; }

 private:
  StreamPtr in_;
  std::vector<std::uint8_t> buf_;
  std::size_t pos_ = 0, end_ = 0;
};

Error data_error(std::string message);

StreamPtr make_pack_stream(std::shared_ptr<Source> source, std::uint64_t offset,
                           std::uint64_t size);
Result<StreamPtr> make_coder_stream(const Coder& coder, std::vector<StreamPtr> inputs,
                                    std::uint64_t out_size, const std::string& password);

// Coders written here.
Result<StreamPtr> make_ppmd_stream(const Coder& coder, StreamPtr input, std::uint64_t out_size);
Result<StreamPtr> make_bcj2_stream(std::vector<StreamPtr> inputs, std::uint64_t out_size);
Result<StreamPtr> make_aes_stream(const Coder& coder, StreamPtr input, std::uint64_t out_size,
                                  const std::string& password);

}  // namespace sevenz::detail
