#pragma once
// POSIX shared-memory segments that carry render input and results between the viewer and
// its preview plugins. A segment is named by its OS id, e.g. "pb-ro-4711-0-1" (a leading
// "/" is accepted too). Only the viewer creates segments, exclusively and readable by its
// user alone; plugins open existing ones.
//
// Large results travel through the segment's descriptor (write_at, read_at) rather than the
// mapping: the kernel fills and reads the segment's pages itself, whereas a fresh mapping pays
// one page fault for every 4 KiB it touches. On a virtual machine with shadow paging that is
// about 10 µs a page, 80 ms for a 32 MiB picture on each side; through the descriptor the same
// 32 MiB cost about 17 ms to write and as much to read.
#include <cstdint>
#include <span>
#include <string>

#include <plimbar/expected.hpp>
#include <plimbar/unique_fd.hpp>

namespace plugin_protocol {

class SharedMemory {
 public:
  // Creates a new segment of `size` bytes (O_EXCL, mode 0600) and maps it read-write. An
  // existing segment of that name is an error, never reused. The segment stays in the
  // system until unlink() is called; the mapping and the descriptor end with this object.
  static plimbar::expected<SharedMemory, std::string> create(const std::string& name,
                                                             std::uint64_t size);
  // Opens an existing segment of this user and maps it whole, read-write or read-only.
  static plimbar::expected<SharedMemory, std::string> open(const std::string& name,
                                                           bool writable = true);
  // Removes a segment's name; mappings stay valid until released.
  static plimbar::expected<void, std::string> unlink(const std::string& name);

  SharedMemory(SharedMemory&& other) noexcept;
  SharedMemory& operator=(SharedMemory&& other) noexcept;
  SharedMemory(const SharedMemory&) = delete;
  SharedMemory& operator=(const SharedMemory&) = delete;
  ~SharedMemory();

  // The mapped bytes (empty for a segment of size 0). Writable only when opened so.
  std::span<std::uint8_t> bytes() const { return {data_, static_cast<std::size_t>(size_)}; }
  std::uint64_t size() const { return size_; }
  const std::string& name() const { return name_; }
  // Copies `bytes` to `offset` of the segment through its descriptor. Nothing goes beyond the
  // size the segment had when it was created or opened: a range past it is refused before
  // anything is written. The error is the system's text.
  plimbar::expected<void, std::string> write_at(std::uint64_t offset,
                                                std::span<const std::uint8_t> bytes) const;
  // Copies bytes from `offset` of the segment into `out` through its descriptor, up to the
  // size the segment had when it was created or opened; returns how many arrived. Fewer than
  // asked means the segment is shorter now: another process cut it.
  plimbar::expected<std::size_t, std::string> read_at(std::uint64_t offset,
                                                      std::span<std::uint8_t> out) const;
  // Ends the mapping and closes the descriptor now (the segment itself stays until unlinked).
  void release();
  // Ends the mapping now but hands the descriptor over instead of closing it; this object is
  // then empty. The segment's pages live as long as the descriptor: once the name is removed
  // too, closing it is what frees them, which for tens of MiB takes milliseconds that its new
  // owner may spend elsewhere.
  plimbar::posix::UniqueFd release_descriptor();

 private:
  SharedMemory() = default;
  std::string name_;
  std::uint8_t* data_ = nullptr;
  std::uint64_t size_ = 0;
  int fd_ = -1;
};

}  // namespace plugin_protocol
