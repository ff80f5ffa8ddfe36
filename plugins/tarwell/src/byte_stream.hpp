#pragma once
// Byte sources and sinks that the TAR reader, the writer and the compressors chain together.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <plimbar/expected.hpp>

namespace tarwell {

// Errors of the chain travel as their own text.
using Error = std::string;

// A forward-only source of bytes.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to out.size() bytes; 0 only at the end of the data.
  virtual plimbar::expected<std::size_t, Error> read(std::span<std::uint8_t> out) = 0;
  // Drops the next `count` bytes; reading and discarding unless the source can seek.
  virtual plimbar::expected<void, Error> skip(std::uint64_t count);
  // Bytes consumed so far (the position in the underlying data).
  virtual std::uint64_t position() const = 0;
};

// Reads until `out` is full or the source ends; returns the count read.
plimbar::expected<std::size_t, Error> read_full(ByteSource& source, std::span<std::uint8_t> out);

// A plain file read through its own buffer; skipping moves the offset without reading.
class FileSource final : public ByteSource {
 public:
  // Takes ownership of `fd`.
  explicit FileSource(int fd, std::size_t buffer_size = 128 * 1024);
  ~FileSource() override;
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  // Opens `path` read-only; the error is the system's description.
  static plimbar::expected<FileSource, Error> open(const std::string& path);
  FileSource(FileSource&& other) noexcept;

  plimbar::expected<std::size_t, Error> read(std::span<std::uint8_t> out) override;
  plimbar::expected<void, Error> skip(std::uint64_t count) override;
  std::uint64_t position() const override { return offset_ - (end_ - begin_); }

 private:
  int fd_ = -1;
  std::uint64_t offset_ = 0;  // file offset of the byte after the buffer's end
  std::uint64_t file_size_ = 0;
  static constexpr std::size_t SMALL_FILL = 4096;
  std::vector<std::uint8_t> buffer_;
  std::size_t begin_ = 0, end_ = 0;
  std::size_t fill_size_ = 0;  // bytes the next refill asks for; grows while reads run on
};

// Reads another source in large pieces, so that small reads (TAR headers) do not each
// become a call into a decompressor.
class BufferedSource final : public ByteSource {
 public:
  BufferedSource(std::unique_ptr<ByteSource> inner, std::size_t buffer_size = 128 * 1024)
      : inner_(std::move(inner)), buffer_(buffer_size) {}
  plimbar::expected<std::size_t, Error> read(std::span<std::uint8_t> out) override;
  std::uint64_t position() const override { return inner_->position() - (end_ - begin_); }

 private:
  std::unique_ptr<ByteSource> inner_;
  std::vector<std::uint8_t> buffer_;
  std::size_t begin_ = 0, end_ = 0;
};

// A destination of bytes, finished exactly once.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual plimbar::expected<void, Error> write(std::span<const std::uint8_t> data) = 0;
  // Writes what is buffered and any trailer; the sink takes no writes afterwards.
  virtual plimbar::expected<void, Error> finish() = 0;
};

// Writes to a descriptor it does not own.
class FdSink final : public ByteSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  plimbar::expected<void, Error> write(std::span<const std::uint8_t> data) override;
  plimbar::expected<void, Error> finish() override { return {}; }

 private:
  int fd_;
};

// The system's description of errno value `err`.
Error system_error_text(int err);

}  // namespace tarwell
