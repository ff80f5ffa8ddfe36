/*
 * Moves archive bytes between descriptors and the sources and sinks chained on top of them. A read
 * is served from the unread bytes between begin_ and end_; once these run out, it refills the
 * buffer or, for a large request, bypasses it. Failures travel up as text, and a count of 0 means
 * the data has ended. Skipping in a regular file only moves offset_, while the base class reads
 * and discards.
 */
#include "byte_stream.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>
#include <plimbar/os_error.hpp>

namespace tarwell {

Error system_error_text(int err) {
  return plimbar::os_error_with_code(err);
}

plimbar::expected<void, Error> ByteSource::skip(std::uint64_t count) {
  std::uint8_t scratch[64 * 1024];
  while (count > 0) {
    auto n = read(std::span(
        scratch, static_cast<std::size_t>(std::min<std::uint64_t>(count, sizeof scratch))));
    if (!n) return plimbar::unexpected(n.error());
    // A skip has to be covered in full, so an early end is an error here, unlike in read_full.
    if (*n == 0) return plimbar::unexpected(Error("unexpected end of archive"));
    count -= *n;
  }
  return {};
}

// An early end gives a short count, not an error, so a caller has to compare it with out.size().
plimbar::expected<std::size_t, Error> read_full(ByteSource& source, std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    auto n = source.read(out.subspan(done));
    if (!n) return plimbar::unexpected(n.error());
    if (*n == 0) break;
    done += *n;
  }
  return done;
}

FileSource::FileSource(int fd, std::size_t buffer_size)
    : fd_(fd), buffer_(buffer_size), fill_size_(buffer_size) {
  struct stat st {};
  // UINT64_MAX marks a descriptor without a known size, which makes skip read and discard.
  if (::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode))
    file_size_ = static_cast<std::uint64_t>(st.st_size);
  else
    file_size_ = UINT64_MAX;
}

FileSource::~FileSource() {
  if (fd_ >= 0) ::close(fd_);
}

// The -1 left in `other` keeps its destructor from closing the descriptor that now belongs here.
FileSource::FileSource(FileSource&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      offset_(other.offset_),
      file_size_(other.file_size_),
      buffer_(std::move(other.buffer_)),
      begin_(other.begin_),
      end_(other.end_),
      fill_size_(other.fill_size_) {}

plimbar::expected<FileSource, Error> FileSource::open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return plimbar::unexpected(system_error_text(errno));
  return FileSource(fd);
}

plimbar::expected<std::size_t, Error> FileSource::read(std::span<std::uint8_t> out) {
  if (out.empty()) return 0;
  if (begin_ == end_) {
    // Large reads bypass the buffer.
    if (out.size() >= buffer_.size()) {
      for (;;) {
        // pread leaves the descriptor's own position alone, so offset_ must be advanced by hand.
        ssize_t n = ::pread(fd_, out.data(), out.size(), static_cast<off_t>(offset_));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return plimbar::unexpected(system_error_text(errno));
        offset_ += static_cast<std::uint64_t>(n);
        return static_cast<std::size_t>(n);
      }
    }
    for (;;) {
      ssize_t n = ::pread(fd_, buffer_.data(), fill_size_, static_cast<off_t>(offset_));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return plimbar::unexpected(system_error_text(errno));
      offset_ += static_cast<std::uint64_t>(n);
      begin_ = 0;
      end_ = static_cast<std::size_t>(n);
      // After a skip the refills grow from 4096 to 8192, 16384 and on, up to the buffer's size.
      fill_size_ = std::min(fill_size_ * 2, buffer_.size());
      break;
    }
    if (end_ == 0) return 0;
  }
  std::size_t n = std::min(out.size(), end_ - begin_);
  std::memcpy(out.data(), buffer_.data() + begin_, n);
  begin_ += n;
  return n;
}

plimbar::expected<void, Error> FileSource::skip(std::uint64_t count) {
  std::size_t buffered = end_ - begin_;
  if (count <= buffered) {
    begin_ += static_cast<std::size_t>(count);
    return {};
  }
  // offset_ already lies past the buffered bytes, so only the rest is added. With offset_ 131072
  // and 130560 bytes unread (position 512), skipping 200000 adds 69440 and lands on 200512.
  count -= buffered;
  begin_ = end_ = 0;
  // After a jump, start with small reads: the next header may be all that is needed there.
  fill_size_ = std::min<std::size_t>(SMALL_FILL, buffer_.size());
  if (file_size_ == UINT64_MAX) return ByteSource::skip(count);
  // Landing exactly on the end succeeds; only going beyond it fails.
  if (offset_ + count > file_size_) {
    offset_ = file_size_;
    return plimbar::unexpected(Error("unexpected end of archive"));
  }
  offset_ += count;
  return {};
}

plimbar::expected<std::size_t, Error> BufferedSource::read(std::span<std::uint8_t> out) {
  if (out.empty()) return 0;
  if (begin_ == end_) {
    // Bypassing keeps the byte order because the buffer is empty at this point.
    if (out.size() >= buffer_.size()) return inner_->read(out);
    auto n = inner_->read(buffer_);
    if (!n) return n;
    begin_ = 0;
    end_ = *n;
    if (end_ == 0) return 0;
  }
  std::size_t n = std::min(out.size(), end_ - begin_);
  std::memcpy(out.data(), buffer_.data() + begin_, n);
  begin_ += n;
  return n;
}

plimbar::expected<void, Error> FdSink::write(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return plimbar::unexpected(system_error_text(errno));
    // Without this, a write that accepts nothing would loop forever.
    if (n == 0) return plimbar::unexpected(system_error_text(EIO));
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace tarwell
