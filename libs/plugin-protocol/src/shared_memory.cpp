// POSIX shared-memory segments: exclusive creation, opening, mapping and removal.
#include "plugin_protocol/shared_memory.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

namespace plugin_protocol {
namespace {

// The name shm_open takes ("/" and the id), or the reason the id is unusable.
plimbar::expected<std::string, std::string> os_name(const std::string& name) {
  // One leading slash is dropped, so "seg" and "/seg" both come out as "/seg". A second slash
  // stays in the id, so "//seg" is refused by the check below.
  const std::string id = !name.empty() && name.front() == '/' ? name.substr(1) : name;
  if (id.empty()) return plimbar::unexpected(std::string("empty segment name"));
  if (id.find('/') != std::string::npos || id.find('\0') != std::string::npos || id == "." ||
      id == "..")
    return plimbar::unexpected("invalid segment name " + id);
  // The limit applies to the id alone; the slash put in front is not counted.
  if (id.size() > NAME_MAX) return plimbar::unexpected(std::string("segment name too long"));
  return "/" + id;
}

// Takes the error number as an argument because errno can change as soon as another call is made,
// so callers pass on the value they saw.
std::string system_error(int err) {
  return std::strerror(err);
}

}  // namespace

// Makes a new segment, sizes it and maps it for reading and writing. A failure after shm_open
// removes the name again, so a failed call leaves no half-made segment behind.
plimbar::expected<SharedMemory, std::string> SharedMemory::create(const std::string& name,
                                                                  std::uint64_t size) {
  auto path = os_name(name);
  if (!path) return plimbar::unexpected(path.error());
  // Both casts below depend on this: ftruncate takes an off_t and mmap a size_t, and a larger
  // value would be cut down silently.
  if (size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) ||
      size > std::numeric_limits<std::size_t>::max())
    return plimbar::unexpected(std::string("segment size too large"));
  // O_EXCL turns an existing name into an error. That also means the shm_unlink in fail only ever
  // removes a segment made by this call.
  const int fd = ::shm_open(path->c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return plimbar::unexpected(system_error(errno));
  // The error number comes in by value, read before close and shm_unlink run, since either could
  // overwrite errno.
  auto fail = [&](int err) {
    ::close(fd);
    ::shm_unlink(path->c_str());
    return plimbar::unexpected(system_error(err));
  };
  // A new segment has length zero. It must be grown before it is used through the mapping, because
  // touching pages past its end raises SIGBUS.
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) return fail(errno);
  SharedMemory seg;
  // mmap refuses a length of zero, so an empty segment is valid but keeps a null data_.
  if (size > 0) {
    void* p =
        ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return fail(errno);
    seg.data_ = static_cast<std::uint8_t*>(p);
  }
  // The descriptor is handed over only after the last step that can fail. Until then fail closes
  // it, and a seg that also held it would close it a second time.
  seg.fd_ = fd;
  seg.name_ = path->substr(1);
  seg.size_ = size;
  return seg;
}

// Attaches to an existing segment and takes its size from the kernel, not from the caller.
// Failures close the descriptor but leave the name, which belongs to whoever created it.
plimbar::expected<SharedMemory, std::string> SharedMemory::open(const std::string& name,
                                                                bool writable) {
  auto path = os_name(name);
  if (!path) return plimbar::unexpected(path.error());
  // No O_CREAT: a segment that is not there is an error, never made here.
  const int fd = ::shm_open(path->c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC, 0);
  if (fd < 0) return plimbar::unexpected(system_error(errno));
  auto fail = [&](std::string why) {
    ::close(fd);
    return plimbar::unexpected(std::move(why));
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(system_error(errno));
  if (!S_ISREG(st.st_mode)) return fail("not a shared-memory segment");
  // The owner has to match the effective user id, so a segment another user placed under this name
  // is refused before it is mapped.
  if (st.st_uid != ::geteuid()) return fail("segment belongs to another user");
  if (st.st_size < 0 ||
      static_cast<std::uint64_t>(st.st_size) > std::numeric_limits<std::size_t>::max())
    return fail("segment size out of range");
  SharedMemory seg;
  seg.size_ = static_cast<std::uint64_t>(st.st_size);
  if (seg.size_ > 0) {
    // The protection has to agree with the open mode: a shared writable mapping of a read-only
    // descriptor fails with EACCES.
    void* p = ::mmap(nullptr, static_cast<std::size_t>(seg.size_),
                     writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return fail(system_error(errno));
    seg.data_ = static_cast<std::uint8_t*>(p);
  }
  seg.fd_ = fd;
  seg.name_ = path->substr(1);
  return seg;
}

plimbar::expected<void, std::string> SharedMemory::unlink(const std::string& name) {
  auto path = os_name(name);
  if (!path) return plimbar::unexpected(path.error());
  // Only the name goes away. Processes that already hold a descriptor or mapping keep using the
  // memory until they let go of it.
  if (::shm_unlink(path->c_str()) != 0) return plimbar::unexpected(system_error(errno));
  return {};
}

// Writes through the descriptor, not the mapping, and does not grow the segment. An error part way
// through leaves the earlier bytes written.
plimbar::expected<void, std::string> SharedMemory::write_at(
    std::uint64_t offset, std::span<const std::uint8_t> bytes) const {
  if (fd_ < 0) return plimbar::unexpected(system_error(EBADF));
  // Testing offset first keeps size_ - offset from wrapping. With size_ 100 and offset 90, 10
  // bytes fit and 11 give EFBIG.
  if (offset > size_ || bytes.size() > size_ - offset)
    return plimbar::unexpected(system_error(EFBIG));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n =
        ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return plimbar::unexpected(system_error(errno));
    // No progress counts as an error, as the loop would otherwise spin forever.
    if (n == 0) return plimbar::unexpected(system_error(EIO));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Returns how many bytes were read, which may be fewer than out holds; at or past the end it is 0,
// not an error.
plimbar::expected<std::size_t, std::string> SharedMemory::read_at(
    std::uint64_t offset, std::span<std::uint8_t> out) const {
  if (fd_ < 0) return plimbar::unexpected(system_error(EBADF));
  if (offset >= size_) return std::size_t{0};
  // With size_ 100, offset 90 and room for 64 bytes, want is 10.
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), size_ - offset));
  std::size_t done = 0;
  while (done < want) {
    const ssize_t n =
        ::pread(fd_, out.data() + done, want - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return plimbar::unexpected(system_error(errno));
    if (n == 0) break;  // the segment is shorter than it was
    done += static_cast<std::size_t>(n);
  }
  return done;
}

// The source is left with no mapping and descriptor -1, so its destructor frees nothing that now
// belongs here.
SharedMemory::SharedMemory(SharedMemory&& other) noexcept
    : name_(std::move(other.name_)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      fd_(std::exchange(other.fd_, -1)) {}

SharedMemory& SharedMemory::operator=(SharedMemory&& other) noexcept {
  // Without this test a self-move would unmap and close the very segment it is meant to keep.
  if (this != &other) {
    release();
    name_ = std::move(other.name_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

SharedMemory::~SharedMemory() {
  release();
}

// Gives up the mapping but keeps the descriptor open, passing it to the returned object. Pointers
// into the mapping are invalid afterwards, and reads and writes here fail with EBADF.
plimbar::posix::UniqueFd SharedMemory::release_descriptor() {
  if (data_ != nullptr) ::munmap(data_, static_cast<std::size_t>(size_));
  data_ = nullptr;
  size_ = 0;
  return plimbar::posix::UniqueFd(std::exchange(fd_, -1));
}

// Frees this process's mapping and descriptor but not the segment's name, which takes unlink.
// Resetting the fields makes a second call do nothing.
void SharedMemory::release() {
  if (data_ != nullptr) ::munmap(data_, static_cast<std::size_t>(size_));
  if (fd_ >= 0) ::close(fd_);
  data_ = nullptr;
  size_ = 0;
  fd_ = -1;
}

}  // namespace plugin_protocol
