// The link scan a pack confirmation waits for before its job shows (goal: at most 1.5 times
// `find TREE -type l`), on a tree of 200,000 entries: 400 folders of 490 empty files and 10
// links each. The tree is made under the temporary folder and removed at the end; both sides
// run warm, taking turns; the ratio is ours ÷ theirs, the median of several rounds.
// Usage: bench_pack_scan [work folder]
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>

#include <bench_support/bench_support.hpp>
#include <bench_support/ratio.hpp>

#include "ops/pack_scan.hpp"

namespace fs = std::filesystem;
namespace bench = plimbar::bench;

namespace {

constexpr int FOLDERS = 400;
constexpr int FILES = 490;
constexpr int LINKS = 10;

void make_tree(const fs::path& root) {
  for (int d = 0; d < FOLDERS; ++d) {
    // Two levels: 20 groups of 20 folders.
    const fs::path dir = root / fmt::format("g{:02}", d / 20) / fmt::format("d{:03}", d);
    fs::create_directories(dir);
    for (int f = 0; f < FILES; ++f) {
      const int fd = ::open((dir / fmt::format("file_{:04}.dat", f)).c_str(),
                            O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      if (fd >= 0) ::close(fd);
    }
    for (int l = 0; l < LINKS; ++l)
      fs::create_symlink(fmt::format("file_{:04}.dat", l), dir / fmt::format("link_{:02}", l));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
  std::string tmpl = (base / "bench-pack-scan-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    fmt::print(stderr, "cannot make a work folder under {}\n", base.string());
    return 1;
  }
  const fs::path root = tmpl;
  int result = 1;
  try {
    make_tree(root / "tree");
    const std::string tree = (root / "tree").string();

    plimbar::ops::PackScan scan;
    const std::string find = "find '" + tree + "' -type l > /dev/null";
    int status = 0;
    const auto r = bench::duel(
        bench::rounds_or(7),
        [&] { return bench::time_of([&] { scan = plimbar::ops::scan_pack_selection({tree}); }); },
        [&] { return bench::time_of([&] { status = std::system(find.c_str()); }); });

    fmt::print("link scan of {} entries: {} links, {} files\n",
               FOLDERS * (FILES + LINKS) + FOLDERS + 20, scan.link_count, scan.file_count);
    bench::print_ratio("link scan of a pack selection", "plimbar", "find -type l", r,
                       bench::goal(1.5));
    result = status == 0 && scan.link_count == FOLDERS * LINKS ? 0 : 1;
  } catch (const std::exception& e) {
    fmt::print(stderr, "bench failed: {}\n", e.what());
  }
  // The tree goes whatever happened above.
  std::error_code ec;
  fs::remove_all(root, ec);
  return result;
}
