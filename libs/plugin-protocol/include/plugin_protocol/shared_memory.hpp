#pragma once
// POSIX shared-memory segments that carry render input and results between the viewer and
// its preview plugins. A segment is named by its OS id, e.g. "pb-ro-4711-0-1" (a leading
// "/" is accepted too). Only the viewer creates segments, exclusively and readable by its
// user alone; plugins open existing ones.
#include <cstdint>
#include <span>
#include <string>

#include <plimbar/expected.hpp>

namespace plugin_protocol {

class SharedMemory {
 public:
  // Creates a new segment of `size` bytes (O_EXCL, mode 0600) and maps it read-write. An
  // existing segment of that name is an error, never reused. The segment stays in the
  // system until unlink() is called; the mapping ends with this object.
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
  // Ends the mapping now (the segment itself stays until unlinked).
  void release();

 private:
  SharedMemory() = default;
  std::string name_;
  std::uint8_t* data_ = nullptr;
  std::uint64_t size_ = 0;
};

}  // namespace plugin_protocol
