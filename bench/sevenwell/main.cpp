// Speed of the 7z container code as ratios against 7zz (single-threaded where it matters):
//   reading the directory of an archive of many members against `7zz l`;
//   decoding one large LZMA2 member against `7zz e -so`;
//   packing a mixed tree at the Normal level against `7zz a -mx=5 -ms=off -mmt=1` (time and size).
// Fixtures are made in a temporary folder and removed at the end. The defaults finish in a few
// minutes; packing at the Normal level runs at a few MiB/s on both sides, so its tree is small
// and it is timed once.
// Usage: bench_sevenwell [members=100000] [member MiB=64] [tree MiB=8]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>

#include <fmt/format.h>

#include "seven_state.hpp"
#include "sevenz/archive.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double best_of(const std::function<void()>& body, int runs = 3) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    body();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    fmt::print(stderr, "failed: {}\n", command);
    std::exit(1);
  }
}

void report(const std::string& what, double ours, double theirs) {
  fmt::print("{:<44} sevenwell {:8.3f} s   7zz {:8.3f} s   ratio {:5.2f}\n", what, ours, theirs,
             ours / theirs);
}

// Compressible text with some variety, like source code or logs.
void write_text(const fs::path& p, std::size_t bytes, unsigned seed) {
  static const char* words[] = {"static ", "int ", "return ", "value", "(x, y)",
                                ";\n",     "{\n",  "}\n",     "for ",  "if "};
  std::mt19937 rng(seed);
  std::ofstream out(p, std::ios::binary);
  std::string chunk;
  for (std::size_t done = 0; done < bytes;) {
    chunk.clear();
    while (chunk.size() < 65536)
      chunk += words[rng() % 10];
    std::size_t n = std::min(chunk.size(), bytes - done);
    out.write(chunk.data(), static_cast<std::streamsize>(n));
    done += n;
  }
}

void write_random(const fs::path& p, std::size_t bytes, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::ofstream out(p, std::ios::binary);
  std::vector<std::uint64_t> buf(8192);
  for (std::size_t done = 0; done < bytes; done += buf.size() * 8) {
    for (auto& v : buf)
      v = rng();
    out.write(reinterpret_cast<const char*>(buf.data()),
              static_cast<std::streamsize>(std::min(buf.size() * 8, bytes - done)));
  }
}

}  // namespace

int main(int argc, char** argv) {
  long members = argc > 1 ? std::atol(argv[1]) : 100000;
  long member_mib = argc > 2 ? std::atol(argv[2]) : 64;
  long tree_mib = argc > 3 ? std::atol(argv[3]) : 8;
  char tmpl[] = "/tmp/bench-sevenwell-XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);

  // Many members.
  fs::create_directories(dir / "many");
  for (long i = 0; i < members; ++i) {
    fs::path d = dir / "many" / fmt::format("d{:03}", i % 997);
    if (i < 997) fs::create_directories(d);
    std::ofstream(d / fmt::format("file-{}.txt", i)) << i;
  }
  run(fmt::format("cd {} && 7zz a -bd -mmt=1 {} . >/dev/null", (dir / "many").string(),
                  (dir / "many.7z").string()));
  double ours = best_of([&] {
    auto src = sevenz::FileSource::open((dir / "many.7z").string());
    auto a = sevenz::read_archive(**src, "");
    if (!a || a->files.size() < static_cast<std::size_t>(members)) std::exit(1);
  });
  double theirs =
      best_of([&] { run(fmt::format("7zz l {} >/dev/null", (dir / "many.7z").string())); });
  report(fmt::format("list {} members", members), ours, theirs);

  // One large member.
  write_text(dir / "big.txt", static_cast<std::size_t>(member_mib) << 20, 1);
  run(fmt::format("cd {} && 7zz a -bd -m0=LZMA2 -mx=5 -mmt=1 big.7z big.txt >/dev/null",
                  dir.string()));
  fs::remove(dir / "big.txt");
  ours = best_of([&] {
    auto src = sevenz::FileSource::open((dir / "big.7z").string());
    auto parsed = sevenz::read_archive(**src, "");
    auto a = std::make_shared<const sevenz::Archive>(std::move(*parsed));
    auto reader = sevenz::open_folder(*src, a, 0, "");
    if (!reader || !(*reader)->next_file()) std::exit(1);
    std::vector<std::uint8_t> buf(1 << 18);
    for (;;) {
      auto n = (*reader)->read(buf.data(), buf.size());
      if (!n) std::exit(1);
      if (*n == 0) break;
    }
  });
  theirs = best_of(
      [&] { run(fmt::format("7zz e -so -mmt=1 {} > /dev/null", (dir / "big.7z").string())); });
  report(fmt::format("decode a {} MiB LZMA2 member", member_mib), ours, theirs);
  fs::remove(dir / "big.7z");

  // A mixed tree: mostly text, some random data, many small files.
  fs::path tree = dir / "tree";
  fs::create_directories(tree / "small");
  std::size_t total = static_cast<std::size_t>(tree_mib) << 20;
  write_text(tree / "text-a.txt", total / 2, 2);
  write_random(tree / "random.bin", total / 4, 3);
  // The small files take their share out of the last quarter; a tree smaller than that share
  // gets none of this file (the subtraction must never wrap into a huge size).
  constexpr std::size_t small_bytes = 2000 * 512;
  write_text(tree / "text-b.txt", total / 4 > small_bytes ? total / 4 - small_bytes : 0, 4);
  for (int i = 0; i < 2000; ++i)
    write_text(tree / "small" / fmt::format("s{}.c", i), 512, 10 + i);
  fs::path ours_7z = dir / "ours.7z", theirs_7z = dir / "theirs.7z";
  ours = best_of(
      [&] {
        fs::remove(ours_7z);
        plugin_protocol::op::Pack op;
        op.level = 2;
        op.target = ours_7z.string();
        op.entries = {{tree.string(), "tree"}};
        if (!std::holds_alternative<plugin_protocol::reply::Ok>(sevenwell::pack_archive(op, {})))
          std::exit(1);
      },
      1);
  theirs = best_of(
      [&] {
        fs::remove(theirs_7z);
        run(fmt::format("cd {} && 7zz a -bd -mx=5 -ms=off -mmt=1 {} tree >/dev/null", dir.string(),
                        theirs_7z.string()));
      },
      1);
  report(fmt::format("pack a {} MiB tree at Normal", tree_mib), ours, theirs);
  fmt::print("{:<44} sevenwell {:8} B   7zz {:8} B   ratio {:5.3f}\n", "archive size",
             fs::file_size(ours_7z), fs::file_size(theirs_7z),
             double(fs::file_size(ours_7z)) / double(fs::file_size(theirs_7z)));
  fs::remove_all(dir);
  return 0;
}
