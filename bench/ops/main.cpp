// Speed of the local copy engine and of folder sizes against the tools a user would use:
//   one 2 GiB file: copy engine vs `cp`
//   50,000 small files in nested folders: copy engine vs `cp -r`
//   folder sizes of that tree: dir_size_walk vs `du -sb` (total checked against the sum
//   of the regular files' sizes, as `find -type f` would add them up)
// Usage: bench_ops [work folder] (default: a new folder under the temporary folder).
#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <bench_support/bench_support.hpp>

#include "ops/folder_sizes.hpp"
#include "ops/local_copy.hpp"

namespace fs = std::filesystem;
using namespace plimbar::ops;
using plimbar::bench::make_small_file_tree;
using plimbar::bench::run_tool;
using plimbar::bench::synced_seconds;
using plimbar::bench::write_random_file;

namespace {

// Best of `rounds`, alternating the two contenders so that neither always runs cold.
std::pair<double, double> duel(int rounds, const std::function<void()>& ours,
                               const std::function<void()>& theirs,
                               const std::function<void()>& reset) {
  double best_ours = 1e99, best_theirs = 1e99;
  for (int i = 0; i < rounds; ++i) {
    reset();
    best_ours = std::min(best_ours, synced_seconds(ours));
    reset();
    best_theirs = std::min(best_theirs, synced_seconds(theirs));
  }
  return {best_ours, best_theirs};
}

void copy_items(std::vector<CopyItem> items) {
  auto [tx, rx] = make_event_channel();
  rx.close();  // no window: progress records are dropped
  auto r = copy_tree_local(std::move(items), {}, {}, std::move(tx));
  if (!r) {
    fmt::print(stderr, "copy failed: {}\n", r.error());
    std::exit(1);
  }
}

void report(const char* what, double ours, double theirs, const char* tool) {
  fmt::print("{:<34} plimbar {:8.3f} s   {:<8} {:8.3f} s   ratio {:.2f}\n", what, ours, tool,
             theirs, ours / theirs);
}

}  // namespace

int main(int argc, char** argv) {
  fs::path work = argc > 1
                      ? fs::path(argv[1])
                      : fs::temp_directory_path() / fmt::format("plimbar-bench-ops-{}", getpid());
  fs::create_directories(work);

  // One 2 GiB file of random-looking data.
  const fs::path big = work / "big.bin";
  write_random_file(big, 2048);
  const fs::path big_ours = work / "big.ours", big_cp = work / "big.cp";
  auto [o1, t1] = duel(
      2,
      [&] {
        copy_items({{big.string(), big_ours.string()}});
      },
      [&] {
        run_tool({"cp", big.string(), big_cp.string()});
      },
      [&] {
        fs::remove(big_ours);
        fs::remove(big_cp);
      });
  report("one 2 GiB file", o1, t1, "cp");
  fs::remove(big);
  fs::remove(big_ours);
  fs::remove(big_cp);

  // 50,000 small files: 50 folders of 10 sub-folders of 100 files, 0 to 8 KiB each.
  const fs::path tree = work / "tree";
  const std::uint64_t file_bytes = make_small_file_tree(tree);
  const fs::path tree_ours = work / "tree.ours", tree_cp = work / "tree.cp";
  auto [o2, t2] = duel(
      2,
      [&] {
        copy_items({{tree.string(), tree_ours.string()}});
      },
      [&] {
        run_tool({"cp", "-r", tree.string(), tree_cp.string()});
      },
      [&] {
        fs::remove_all(tree_ours);
        fs::remove_all(tree_cp);
      });
  report("50,000 small files", o2, t2, "cp -r");
  fs::remove_all(tree_ours);
  fs::remove_all(tree_cp);

  std::uint64_t total = 0;
  auto [o3, t3] = duel(
      3, [&] { total = dir_size_walk(tree.string(), {}).value_or(0); },
      [&] {
        run_tool({"sh", "-c", "du -sb \"$0\" >/dev/null", tree.string()});
      },
      [] {});
  report("folder sizes of that tree", o3, t3, "du -sb");
  fmt::print("total {} bytes; regular files add up to {} bytes: {}\n", total, file_bytes,
             total == file_bytes ? "same" : "DIFFERENT");

  fs::remove_all(work);
  return total == file_bytes ? 0 : 1;
}
