// Speed of the 7z container code against 7zz (single-threaded where it matters). Every line
// prints ours ÷ theirs (lower is better) as the median of paired rounds, with its goal:
//   reading the directory of an archive of many members against `7zz l`;
//   decoding one large LZMA2 member against `7zz e -so -mmt=1`;
//   packing a mixed tree at the Normal level against `7zz a -mx=5 -ms=off -mmt=1` (time and
//   archive size);
//   adding one file to an archive of that tree (every entry decoded and encoded again) against
//   the same work by 7zz: the whole archive extracted with `7zz x -mmt=1`, then packed again
//   with the new file by `7zz a -mx=5 -ms=off -mmt=1`.
// Fixtures are made in a temporary folder ($TMPDIR or /tmp) and removed at the end. In each
// round both sides run back to back, in turns first, so that the load of a shared machine
// weighs on both alike; the ratio is the median of the rounds' ratios. Each timed line is
// followed by the same ratio in processor time, which the load of the machine disturbs less.
// Usage: bench_sevenwell [members=100000] [member MiB=64] [tree MiB=8] [rounds=5]
//                        [list|decode|pack|add]  (one part only, for profiling)
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "seven_state.hpp"
#include "sevenz/archive.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Processor time (user and system) of this process or of its finished children, in seconds.
double cpu_seconds(int who) {
  rusage u{};
  ::getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Timing {
  double wall = 0, cpu = 0;
};

// Ours runs in this process, theirs in child processes: `who` picks the processor time to count.
Timing time_of(const std::function<void()>& body, int who) {
  const double cpu0 = cpu_seconds(who);
  const auto start = Clock::now();
  body();
  return {std::chrono::duration<double>(Clock::now() - start).count(), cpu_seconds(who) - cpu0};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Paired {
  // Medians of the rounds: wall time, and processor time, which a busy machine disturbs less.
  double ours = 0, theirs = 0, ratio = 0;
  double ours_cpu = 0, theirs_cpu = 0, cpu_ratio = 0;
};

// `rounds` paired timings; each side's `prepare` runs untimed before each of its runs.
Paired paired(
    int rounds, const std::function<void()>& ours, const std::function<void()>& theirs,
    const std::function<void()>& prepare_ours = [] {},
    const std::function<void()>& prepare_theirs = [] {}) {
  std::vector<double> o, t, r, oc, tc, rc;
  for (int i = 0; i < rounds; ++i) {
    Timing a, b;
    auto ours_side = [&] {
      prepare_ours();
      a = time_of(ours, RUSAGE_SELF);
    };
    auto theirs_side = [&] {
      prepare_theirs();
      b = time_of(theirs, RUSAGE_CHILDREN);
    };
    if (i % 2 == 0) {
      ours_side();
      theirs_side();
    } else {
      theirs_side();
      ours_side();
    }
    o.push_back(a.wall);
    t.push_back(b.wall);
    r.push_back(a.wall / b.wall);
    oc.push_back(a.cpu);
    tc.push_back(b.cpu);
    rc.push_back(a.cpu / b.cpu);
  }
  return {median(o), median(t), median(r), median(oc), median(tc), median(rc)};
}

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    fmt::print(stderr, "failed: {}\n", command);
    std::exit(1);
  }
}

void report(const std::string& what, const Paired& p, double goal) {
  fmt::print("{:<40} sevenwell {:8.3f} s   7zz {:8.3f} s   goal {:4.2f}   ratio {:5.2f}\n", what,
             p.ours, p.theirs, goal, p.ratio);
  fmt::print("{:<40} sevenwell {:8.3f} s   7zz {:8.3f} s   goal {:4.2f}   ratio {:5.2f}\n",
             "  processor time of those runs", p.ours_cpu, p.theirs_cpu, goal, p.cpu_ratio);
  std::fflush(stdout);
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

bool ok(const plugin_protocol::Reply& r) {
  return std::holds_alternative<plugin_protocol::reply::Ok>(r);
}

}  // namespace

int main(int argc, char** argv) {
  long members = argc > 1 ? std::atol(argv[1]) : 100000;
  long member_mib = argc > 2 ? std::atol(argv[2]) : 64;
  long tree_mib = argc > 3 ? std::atol(argv[3]) : 8;
  int rounds = argc > 4 ? std::max(1, std::atoi(argv[4])) : 5;
  const std::string only = argc > 5 ? argv[5] : "";
  auto part = [&](const char* name) { return only.empty() || only == name; };
  std::string tmpl = (fs::temp_directory_path() / "bench-sevenwell-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  const fs::path dir = tmpl;

  if (part("list")) {
    fs::create_directories(dir / "many");
    for (long i = 0; i < members; ++i) {
      fs::path d = dir / "many" / fmt::format("d{:03}", i % 997);
      if (i < 997) fs::create_directories(d);
      std::ofstream(d / fmt::format("file-{}.txt", i)) << i;
    }
    run(fmt::format("cd {} && 7zz a -bd -mmt=1 {} . >/dev/null", (dir / "many").string(),
                    (dir / "many.7z").string()));
    fs::remove_all(dir / "many");
    auto p = paired(
        rounds,
        [&] {
          auto src = sevenz::FileSource::open((dir / "many.7z").string());
          auto a = sevenz::read_archive(**src, "");
          if (!a || a->files.size() < static_cast<std::size_t>(members)) std::exit(1);
        },
        [&] { run(fmt::format("7zz l {} >/dev/null", (dir / "many.7z").string())); });
    report(fmt::format("list {} members", members), p, 1.0);
    fs::remove(dir / "many.7z");
  }

  if (part("decode")) {
    write_text(dir / "big.txt", static_cast<std::size_t>(member_mib) << 20, 1);
    run(fmt::format("cd {} && 7zz a -bd -m0=LZMA2 -mx=5 -mmt=1 big.7z big.txt >/dev/null",
                    dir.string()));
    fs::remove(dir / "big.txt");
    auto p = paired(
        rounds,
        [&] {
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
        },
        [&] { run(fmt::format("7zz e -so -mmt=1 {} > /dev/null", (dir / "big.7z").string())); });
    report(fmt::format("decode a {} MiB LZMA2 member", member_mib), p, 1.0);
    fs::remove(dir / "big.7z");
  }

  if (!part("pack") && !part("add")) {
    fs::remove_all(dir);
    return 0;
  }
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
  auto pack_ours = [&] {
    plugin_protocol::op::Pack op;
    op.level = 2;
    op.target = ours_7z.string();
    op.entries = {{tree.string(), "tree"}};
    if (!ok(sevenwell::pack_archive(op, {}))) std::exit(1);
  };
  auto pack_theirs = [&] {
    run(fmt::format("cd {} && 7zz a -bd -mx=5 -ms=off -mmt=1 {} tree >/dev/null", dir.string(),
                    theirs_7z.string()));
  };
  if (part("pack")) {
    auto p = paired(
        rounds, pack_ours, pack_theirs, [&] { fs::remove(ours_7z); },
        [&] { fs::remove(theirs_7z); });
    report(fmt::format("pack a {} MiB tree at Normal", tree_mib), p, 1.0);
    const auto ours_size = fs::file_size(ours_7z), theirs_size = fs::file_size(theirs_7z);
    fmt::print("{:<40} sevenwell {:8} B   7zz {:8} B   goal {:4.2f}   ratio {:5.3f}\n",
               "archive size", ours_size, theirs_size, 1.01,
               double(ours_size) / double(theirs_size));
  }

  if (part("add")) {
    // The archive a user has open: the tree as 7zz packs it. The new file is 5 MiB of text.
    fs::remove(theirs_7z);
    pack_theirs();
    const fs::path base = theirs_7z, work = dir / "work.7z", redo = dir / "redo.7z";
    const fs::path added = dir / "new" / "new.txt", out = dir / "out";
    fs::create_directories(added.parent_path());
    write_text(added, 5u << 20, 5);
    sevenwell::SevenState state;
    auto p = paired(
        rounds,
        [&] {
          plugin_protocol::op::AddLocal op;
          op.entries = {{added.string(), "new.txt"}};
          if (!ok(sevenwell::add_local(state, op, {}))) std::exit(1);
        },
        [&] {
          run(fmt::format("7zz x -bd -y -mmt=1 -o{} {} >/dev/null", out.string(), base.string()));
          run(fmt::format("cd {} && 7zz a -bd -mx=5 -ms=off -mmt=1 {} tree {} >/dev/null",
                          out.string(), redo.string(), added.string()));
        },
        [&] {
          fs::copy_file(base, work, fs::copy_options::overwrite_existing);
          state = sevenwell::seven_open(work.string());  // open in a panel before the job
        },
        [&] {
          fs::remove_all(out);
          fs::remove(redo);
        });
    report("add a 5 MiB file to the tree's archive", p, 1.0);
  }
  if (!std::getenv("BENCH_KEEP")) fs::remove_all(dir);
  return 0;
}
