// Speed of the local copy engine and of folder sizes against the tools a user would use:
//   one 2 GiB file: copy engine vs `cp`
//   one 1 GiB sparse file (64 MiB of data in 16 stretches, the rest holes): copy engine vs `cp`,
//     both copies checked for their bytes and the room they take
//   50,000 small files in nested folders: copy engine vs `cp -r`
//   folder sizes of that tree: dir_size_walk vs `du -sb` (total checked against the sum
//   of the regular files' sizes, as `find -type f` would add them up)
// Every line is ours ÷ theirs, the median of several rounds.
// Usage: bench_ops [work folder] (default: a new folder under the temporary folder).
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <bench_support/bench_support.hpp>
#include <bench_support/ratio.hpp>

#include "ops/folder_sizes.hpp"
#include "ops/local_copy.hpp"

namespace fs = std::filesystem;
using namespace plimbar::ops;
namespace bench = plimbar::bench;

namespace {

void copy_items(std::vector<CopyItem> items) {
  auto [tx, rx] = make_event_channel();
  rx.close();  // no window: progress records are dropped
  auto r = copy_tree_local(std::move(items), {}, {}, std::move(tx));
  if (!r) {
    fmt::print(stderr, "copy failed: {}\n", r.error());
    std::exit(1);
  }
}

// A 1 GiB file of 16 stretches of 4 MiB of data, one every 64 MiB, and holes between them.
void write_sparse_file(const fs::path& path) {
  const fs::path part = path.string() + ".part";
  bench::write_random_file(part, 4);
  std::string data(4 << 20, '\0');
  {
    const int fd = ::open(part.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::read(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()))
      std::exit(1);
    ::close(fd);
  }
  fs::remove(part);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) std::exit(1);
  for (off_t i = 0; i < 16; ++i) {
    if (::pwrite(fd, data.data(), data.size(), i * (64 << 20) + (1 << 20)) !=
        static_cast<ssize_t>(data.size()))
      std::exit(1);
  }
  if (::ftruncate(fd, off_t{1} << 30) != 0) std::exit(1);
  ::fsync(fd);
  ::close(fd);
}

std::uint64_t allocated(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_blocks) * 512 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path work = argc > 1
                      ? fs::path(argv[1])
                      : fs::temp_directory_path() / fmt::format("plimbar-bench-ops-{}", getpid());
  fs::create_directories(work);
  bool same = true;

  // One 2 GiB file of random-looking data. Only one copy exists at a time.
  {
    const fs::path big = work / "big.bin";
    bench::write_random_file(big, 2048);
    const fs::path ours = work / "big.ours", theirs = work / "big.cp";
    const auto r = bench::duel(
        bench::rounds_or(3),
        [&] { return bench::synced_seconds([&] {
                copy_items({{big.string(), ours.string()}});
              }); },
        [&] {
          return bench::synced_seconds([&] {
            bench::run_tool({"cp", big.string(), theirs.string()});
          });
        },
        [&] {
          fs::remove(ours);
          fs::remove(theirs);
        });
    bench::print_ratio("one 2 GiB file", "plimbar", "cp", r, bench::goal(1.0));
    fs::remove_all(work);
    fs::create_directories(work);
  }

  // One 1 GiB sparse file.
  {
    const fs::path sparse = work / "sparse.bin";
    write_sparse_file(sparse);
    const fs::path ours = work / "sparse.ours", theirs = work / "sparse.cp";
    const auto r = bench::duel(
        bench::rounds_or(5),
        [&] {
          return bench::synced_seconds([&] { copy_items({{sparse.string(), ours.string()}}); });
        },
        [&] {
          return bench::synced_seconds([&] {
            bench::run_tool({"cp", sparse.string(), theirs.string()});
          });
        },
        [&] {
          fs::remove(ours);
          fs::remove(theirs);
        });
    bench::print_ratio("one 1 GiB sparse file (64 MiB of data)", "plimbar", "cp", r,
                       bench::goal(1.0));
    copy_items({{sparse.string(), ours.string()}});
    bench::run_tool({"cp", sparse.string(), theirs.string()});
    const bool bytes_same = bench::run_tool({"cmp", "-s", sparse.string(), ours.string()}) == 0;
    fmt::print("  allocated: source {} MiB, plimbar {} MiB, cp {} MiB; bytes {}\n",
               allocated(sparse) >> 20, allocated(ours) >> 20, allocated(theirs) >> 20,
               bytes_same ? "same" : "DIFFERENT");
    same = same && bytes_same;
    fs::remove(sparse);
    fs::remove(ours);
    fs::remove(theirs);
  }

  // 50,000 small files: 50 folders of 10 sub-folders of 100 files, 0 to 8 KiB each.
  const fs::path tree = work / "tree";
  const std::uint64_t file_bytes = bench::make_small_file_tree(tree);
  {
    const fs::path ours = work / "tree.ours", theirs = work / "tree.cp";
    const auto r = bench::duel(
        bench::rounds_or(3),
        [&] {
          return bench::synced_seconds([&] { copy_items({{tree.string(), ours.string()}}); });
        },
        [&] {
          return bench::synced_seconds([&] {
            bench::run_tool({"cp", "-r", tree.string(), theirs.string()});
          });
        },
        [&] {
          fs::remove_all(ours);
          fs::remove_all(theirs);
        });
    bench::print_ratio("50,000 small files", "plimbar", "cp -r", r, bench::goal(1.0));
    fs::remove_all(ours);
    fs::remove_all(theirs);
  }

  std::uint64_t total = 0;
  const auto r = bench::duel(
      bench::rounds_or(5),
      [&] { return bench::time_of([&] { total = dir_size_walk(tree.string(), {}).value_or(0); }); },
      [&] {
        return bench::time_of([&] {
          bench::run_tool({"sh", "-c", "du -sb \"$0\" >/dev/null", tree.string()});
        });
      });
  bench::print_ratio("folder sizes of that tree", "plimbar", "du -sb", r, bench::goal(1.0));
  fmt::print("  total {} bytes; regular files add up to {} bytes: {}\n", total, file_bytes,
             total == file_bytes ? "same" : "DIFFERENT");

  fs::remove_all(work);
  return total == file_bytes && same ? 0 : 1;
}
