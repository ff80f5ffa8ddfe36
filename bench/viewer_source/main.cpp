// Speed of the viewer's byte source and render link:
//   a plain-TAR member (default 1 GiB) opened by access manifest through tarwell, against
//   `tar -xOf` of the same member to /dev/null (ratio tar time / viewer time; goal 0.8), with
//   the viewer's peak anonymous memory while streaming (goal under 64 MiB whatever the size);
//   the time of one render exchange for a 1 KiB and a 32 MiB result against one 32 MiB memcpy.
// Prints times and ratios; asserts nothing. Usage: bench_viewer_source [member MiB].
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "access_manifest.hpp"
#include "render_link.hpp"

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

long rss_anon_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("RssAnon:", 0) == 0) return std::stol(line.substr(8));
  return -1;
}

double run_ms(const std::string& command) {
  const auto t0 = Clock::now();
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) return -1;
  return ms_since(t0);
}

void tar_member(const fs::path& dir, std::uint64_t mib) {
  fs::create_directory(dir / "src");
  std::ofstream out(dir / "src" / "member.bin", std::ios::binary);
  std::vector<char> block(1 << 20);
  for (std::uint64_t i = 0; i < mib; ++i) {
    for (std::size_t j = 0; j < block.size(); j += 8)
      std::memcpy(block.data() + j, &i, sizeof i);  // distinct blocks, cheap to make
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  out.close();
  const std::string cmd = fmt::format("tar -cf '{}' -C '{}' member.bin", (dir / "a.tar").string(),
                                      (dir / "src").string());
  if (std::system(cmd.c_str()) != 0) std::exit(2);
  fs::remove(dir / "src" / "member.bin");
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  std::string tmpl = (fs::temp_directory_path() / "bench-viewer-source-XXXXXX").string();
  const fs::path dir = ::mkdtemp(tmpl.data());
  ::chmod(dir.c_str(), 0700);
  tar_member(dir, mib);

  const double tar_ms =
      run_ms(fmt::format("tar -xOf '{}' member.bin > /dev/null", (dir / "a.tar").string()));
  const fs::path manifest = dir / "manifest.json";
  std::ofstream(manifest) << fmt::format(
      "{{\"kind\":\"plugin_chunk\",\"vfs_path\":\"/member.bin\",\"display_name\":\"member.bin\","
      "\"size\":{},\"plugin_exe\":\"{}\",\"plugin_args\":[\"{}\"]}}",
      mib << 20, TARWELL_EXE, (dir / "a.tar").string());
  std::atomic<bool> done{false};
  std::atomic<long> peak{rss_anon_kib()};
  const long before = peak.load();
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak.load(), rss_anon_kib());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const auto t0 = Clock::now();
  auto source = plimbar::viewer::open_source(manifest, std::nullopt);
  const double viewer_ms = ms_since(t0);
  done = true;
  sampler.join();
  if (!source) {
    fmt::print("open_source failed: {}\n", source.error());
    fs::remove_all(dir);
    return 1;
  }
  fmt::print(
      "plain TAR member {} MiB by manifest: {:.0f} ms, tar -xOf {:.0f} ms, ratio {:.2f} "
      "(goal 0.8)\n",
      mib, viewer_ms, tar_ms, tar_ms / viewer_ms);
  fmt::print("peak anonymous memory while streaming: {:.1f} MiB above the start (goal < 64)\n",
             static_cast<double>(peak - before) / 1024.0);
  source->reset();
  fs::remove_all(dir);

  // Render exchanges: level 0 is 1 KiB of pixels, level 1 just under 32 MiB.
  std::string ptmpl = (fs::temp_directory_path() / "bench-render-XXXXXX").string();
  const fs::path pdir = ::mkdtemp(ptmpl.data());
  std::ofstream(pdir / "p.tpv") << "levels 0 16x16 2896x2896\n";
  auto link = plimbar::viewer::connect_viewer_plugin(TESTPREVIEW_EXE, (pdir / "p.tpv").string());
  if (!link) {
    fmt::print("render link failed: {}\n", link.error());
    return 1;
  }
  std::vector<char> a(32u << 20, 1), b(32u << 20);
  auto t1 = Clock::now();
  std::memcpy(b.data(), a.data(), a.size());
  const double memcpy_ms = ms_since(t1);
  for (const std::uint32_t level : {0u, 1u}) {
    const int rounds = level == 0 ? 200 : 10;
    t1 = Clock::now();
    for (int i = 0; i < rounds; ++i)
      if (!plimbar::viewer::request_level(link->session, level)) return 1;
    const double each = ms_since(t1) / rounds;
    fmt::print(
        "render exchange of level {} ({}): {:.3f} ms, {:.1f}× one 32 MiB memcpy ({:.3f} ms)\n",
        level, level == 0 ? "1 KiB" : "32 MiB", each, each / memcpy_ms, memcpy_ms);
  }
  fs::remove_all(pdir);
  return 0;
}
