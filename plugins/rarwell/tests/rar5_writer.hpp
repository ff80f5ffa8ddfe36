#pragma once
// Writes small RAR 5 archives with stored (uncompressed) members, for the cases no shared
// archive covers: odd names, duplicates, empty archives, volume boundaries between members.
#include <zlib.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace rarwell::test {

struct Rar5Member {
  std::string name;
  std::string data;
  bool is_dir = false;
  std::int64_t declared_size = -1;  // unpacked size the header claims; -1: the real size
};

class Rar5Writer {
 public:
  // `volume`: 0 for a plain archive, else the volume's number from 1; `last`: no volume follows.
  explicit Rar5Writer(int volume = 0, bool last = true) : volume_(volume), last_(last) {
    out_ = std::string("Rar!\x1A\x07\x01\x00", 8);
    std::string main;
    vint(main, 1);  // main header
    vint(main, 0);
    std::uint64_t flags = volume_ > 0 ? 1 : 0;
    if (volume_ > 1) flags |= 2;
    vint(main, flags);
    if (volume_ > 1) vint(main, static_cast<std::uint64_t>(volume_ - 1));
    block(main);
  }

  Rar5Writer& add(const Rar5Member& m) {
    std::string h;
    vint(h, 2);                 // file header
    vint(h, m.is_dir ? 0 : 2);  // data area for files
    if (!m.is_dir) vint(h, m.data.size());
    vint(h, (m.is_dir ? 1 : 0) | 4);  // directory flag, CRC32 present
    vint(h, m.declared_size < 0 ? m.data.size() : static_cast<std::uint64_t>(m.declared_size));
    vint(h, m.is_dir ? 040755 : 0100644);
    const auto crc = static_cast<std::uint32_t>(
        crc32(0L, reinterpret_cast<const Bytef*>(m.data.data()), static_cast<uInt>(m.data.size())));
    for (int i = 0; i < 4; ++i)
      h.push_back(static_cast<char>(crc >> (8 * i)));
    vint(h, 0);  // stored
    vint(h, 1);  // Unix
    vint(h, m.name.size());
    h += m.name;
    block(h);
    out_ += m.data;
    return *this;
  }

  void write(const std::string& path) {
    std::string end;
    vint(end, 5);
    vint(end, 0);
    vint(end, volume_ > 0 && !last_ ? 1 : 0);
    block(end);
    std::ofstream(path, std::ios::binary) << out_;
  }

 private:
  static void vint(std::string& s, std::uint64_t v) {
    do {
      std::uint8_t b = v & 0x7F;
      v >>= 7;
      if (v) b |= 0x80;
      s.push_back(static_cast<char>(b));
    } while (v);
  }
  void block(const std::string& header) {
    std::string sized;
    vint(sized, header.size());
    sized += header;
    const auto crc = static_cast<std::uint32_t>(
        crc32(0L, reinterpret_cast<const Bytef*>(sized.data()), static_cast<uInt>(sized.size())));
    for (int i = 0; i < 4; ++i)
      out_.push_back(static_cast<char>(crc >> (8 * i)));
    out_ += sized;
  }

  int volume_;
  bool last_;
  std::string out_;
};

}  // namespace rarwell::test
