// Speed of tarwell's index, in-order extraction and packing against the tools a user would run
// instead. Every line prints ours ÷ theirs (lower is better) as the median of paired rounds,
// with its goal; in each round both sides run back to back, in turns first, so that the load of
// a shared machine weighs on both alike. Fixtures are made in a temporary folder and removed at
// the end.
// Usage: bench_tarwell [members=100000] [index|extract|pack] [rounds=3]
//        (one part only, for profiling)
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <plugin_protocol/vfs_path.hpp>

#include "tar_handler.hpp"
#include "tar_state.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_of(const std::function<void()>& body) {
  auto start = Clock::now();
  body();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Processor time (user and system) of this process or of its finished children, in seconds.
double cpu_seconds(int who) {
  rusage u{};
  ::getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    fmt::print(stderr, "failed: {}\n", command);
    std::exit(1);
  }
}

struct Paired {
  double ours = 0, theirs = 0, ratio = 0;  // medians of the rounds
};

// `rounds` paired runs; each side gives its seconds for one run (wall or processor time).
Paired paired(int rounds, const std::function<double()>& ours,
              const std::function<double()>& theirs) {
  std::vector<double> o, t, r;
  for (int i = 0; i < rounds; ++i) {
    double a = 0, b = 0;
    if (i % 2 == 0) {
      a = ours();
      b = theirs();
    } else {
      b = theirs();
      a = ours();
    }
    o.push_back(a);
    t.push_back(b);
    r.push_back(a / b);
  }
  return {median(o), median(t), median(r)};
}

void report(const std::string& what, const Paired& p, const std::string& tool, double goal) {
  fmt::print("{:<40} tarwell {:7.3f} s   {:<22} {:7.3f} s   goal {:4.2f}   ratio {:5.2f}\n", what,
             p.ours, tool, p.theirs, goal, p.ratio);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const long members = argc > 1 ? std::atol(argv[1]) : 100000;
  const std::string only = argc > 2 ? argv[2] : "";
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  auto part = [&](const char* name) { return only.empty() || only == name; };
  std::string tmpl = (std::filesystem::temp_directory_path() / "tarwell-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  const std::string dir = tmpl;

  // Many small members: the index.
  if (part("index")) {
    run(
        fmt::format("mkdir -p {0}/many && cd {0}/many && seq 1 {1} | awk '{{d=int($1/1000); "
                    "f=\"d\" d \"/file\" $1 \".txt\"; if (!(d in seen)) {{system(\"mkdir -p d\" "
                    "d); seen[d]=1}} "
                    "print $1 > f; close(f)}}'",
                    dir, members));
    run(fmt::format(
        "cd {0}/many && tar -cf {0}/many.tar . && gzip -c {0}/many.tar > {0}/many.tar.gz", dir));
    for (auto [name, compression] : {std::pair{"many.tar", tarwell::Compression::None},
                                     std::pair{"many.tar.gz", tarwell::Compression::Gzip}}) {
      const std::string path = dir + "/" + name;
      std::size_t count = 0;
      auto p = paired(
          rounds,
          [&] {
            return seconds_of(
                [&] { count = tarwell::tar_open_index(path, compression).entries.size(); });
          },
          [&] { return seconds_of([&] { run("bsdtar -tf " + path + " > /dev/null"); }); });
      report(fmt::format("index {} ({} entries)", name, count), p, "bsdtar -tf", 1.0);
    }
  }

  // Fewer, larger members: extraction in archive order and packing.
  run(
      fmt::format("mkdir -p {0}/big && cd {0}/big && for i in $(seq 1 400); do "
                  "head -c 262144 /dev/urandom | base64 > f$i.txt; done",
                  dir));
  run(fmt::format("cd {0}/big && tar -cf - . | zstd -q -T0 -o {0}/big.tar.zst", dir));
  if (part("extract")) {
    const std::string archive = dir + "/big.tar.zst";
    run(fmt::format("mkdir -p {0}/out-ours {0}/out-theirs", dir));
    // The index is built when the archive is opened (timed above for other archives); this
    // times the downloads of every member in archive order, which share one pass.
    tarwell::TarState state = tarwell::tar_open_index(archive, tarwell::Compression::Zstd);
    auto ours_run = [&] {
      std::vector<std::pair<std::uint64_t, std::string>> order;
      for (const auto& [key, e] : state.entries)
        if (!e.is_dir) order.emplace_back(e.ordinal, key);
      std::sort(order.begin(), order.end());
      for (const auto& [ordinal, key] : order) {
        plugin_protocol::op::Download d{
            key, dir + "/out-ours/" + plugin_protocol::vfs_path::file_name(key), 0, UINT64_MAX};
        auto r = tarwell::tar_download(state, d);
        if (!std::holds_alternative<plugin_protocol::reply::Ok>(r)) std::exit(2);
      }
    };
    auto theirs_run = [&] { run(fmt::format("bsdtar -xf {} -C {}/out-theirs", archive, dir)); };
    // Wall time, then processor time: steadier than the wall time on a busy machine.
    report(
        "extract every member of big.tar.zst",
        paired(
            rounds, [&] { return seconds_of(ours_run); }, [&] { return seconds_of(theirs_run); }),
        "bsdtar -xf", 1.0);
    report("  processor time of such runs",
           paired(
               rounds,
               [&] {
                 const double c0 = cpu_seconds(RUSAGE_SELF);
                 ours_run();
                 return cpu_seconds(RUSAGE_SELF) - c0;
               },
               [&] {
                 const double c0 = cpu_seconds(RUSAGE_CHILDREN);
                 theirs_run();
                 return cpu_seconds(RUSAGE_CHILDREN) - c0;
               }),
           "bsdtar -xf", 1.0);
  }
  // The "Normal" level (zstd 9, xz 6) against the tools at the same level.
  for (auto [suffix, tool] :
       {std::pair{"tar.zst", "zstd -T0 -9"}, std::pair{"tar.xz", "xz -T0 -6"}}) {
    if (!part("pack")) break;
    const std::string ours_path = fmt::format("{}/ours.{}", dir, suffix);
    plugin_protocol::op::Pack pack;
    pack.target = ours_path;
    pack.entries = {{dir + "/big", "big"}};
    pack.level = 1;
    auto p = paired(
        rounds,
        [&] {
          std::filesystem::remove(ours_path);
          return seconds_of([&] {
            auto r = tarwell::tar_pack(pack, plugin_protocol::ProgressSink{});
            if (!std::holds_alternative<plugin_protocol::reply::Ok>(r)) std::exit(3);
          });
        },
        [&] {
          std::filesystem::remove(fmt::format("{}/theirs.{}", dir, suffix));
          return seconds_of([&] {
            run(fmt::format("cd {} && tar -I '{}' -cf {}/theirs.{} big", dir, tool, dir, suffix));
          });
        });
    report(fmt::format("pack 100 MiB as .{}", suffix), p, fmt::format("tar -I '{}'", tool), 1.0);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
