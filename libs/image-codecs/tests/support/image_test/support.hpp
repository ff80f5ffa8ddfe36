#pragma once
// Test helpers for picture codecs and preview plugins beside the test kit: running the tools
// that make fixtures, ImageMagick's decode as the reference, and pixel comparisons.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <testkit/testkit.hpp>

namespace image_test {

using testkit::TempDir;

// Runs a shell command (paths here are test-made and need no quoting); true on status 0.
inline bool sh(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

inline std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

// ImageMagick's decode of every frame, composed, as 8-bit RGBA bytes one frame after the other.
// `coder` names the format where ImageMagick cannot tell it from the content ("farbfeld:").
inline std::vector<std::uint8_t> magick_rgba(const std::string& path,
                                             const std::string& coder = "") {
  const std::string out = path + ".ref.rgba";
  if (!sh("convert '" + coder + path + "' -coalesce -depth 8 rgba:'" + out + "'"))
    throw std::runtime_error("convert could not decode " + path);
  auto bytes = read_file(out);
  std::filesystem::remove(out);
  return bytes;
}

// Largest difference of one sample; the size of `a` when the lengths differ.
inline int max_diff(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  if (a.size() != b.size()) return 100000;
  int worst = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
  return worst;
}

// Colour samples of fully transparent pixels carry no picture: both sides set them to zero.
inline std::vector<std::uint8_t> clear_transparent(std::vector<std::uint8_t> rgba) {
  for (std::size_t i = 0; i + 3 < rgba.size(); i += 4)
    if (rgba[i + 3] == 0) rgba[i] = rgba[i + 1] = rgba[i + 2] = 0;
  return rgba;
}

// Peak resident memory of a process in KiB, from /proc.
inline long vm_hwm_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

}  // namespace image_test
