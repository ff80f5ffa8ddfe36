// Speed of the multi-rename plan and of the synchronize comparison against their budgets, each
// line ours ÷ the budget (the median of several rounds):
//   a plan of 10,000 entries with a regular expression, recomputed at every keystroke
//   (budget: one frame, 16 ms);
//   the comparison the synchronize dialog makes when it opens, from the two listings the panels
//   hold, two folders of 100,000 files each (budget: 50 ms);
//   listing those two folders through the local store and comparing them, against `find`
//   listing the same folders with each file's size and time (the panels' own reload).
// Usage: bench_multirename [work folder] (default: a new folder under the temporary folder).
#include <fmt/format.h>
#include <unistd.h>

#include <fcntl.h>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <bench_support/bench_support.hpp>
#include <bench_support/ratio.hpp>

#include "app/rename_sync.hpp"
#include "compare/compare.hpp"
#include "multirename/multirename.hpp"
#include "vfs/local_vfs.hpp"

namespace fs = std::filesystem;
namespace bench = plimbar::bench;

namespace {

// The median of `rounds` timings of `body`, in seconds.
template <class F>
double median_seconds(int rounds, F&& body) {
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i)
    times.push_back(bench::time_of(body));
  return bench::median(std::move(times));
}

// A line of ours against a budget: the budget stands where a peer's time would.
void print_budget(std::string_view what, double ours, double budget) {
  bench::print_ratio(what, "plimbar", ours, "budget", budget, bench::goal(1.0), ours / budget);
}

void make_files(const fs::path& dir, int count, int offset) {
  fs::create_directories(dir);
  for (int i = 0; i < count; ++i) {
    const auto p = dir / fmt::format("file_{:06}.dat", i + offset);
    const int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
  }
}

std::vector<plimbar::compare::SyncEntry> sync_entries(const plugin_host::Vfs& vfs,
                                                      const std::string& dir) {
  std::vector<plimbar::compare::SyncEntry> out;
  auto listing = vfs.list_dir(dir);
  if (!listing) return out;
  out.reserve(listing->size());
  for (auto& e : *listing) {
    if (!e.is_dir) out.push_back({std::move(e.name), e.mtime, e.size});
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace plimbar;
  // The plan.
  std::vector<multirename::RenameInput> inputs;
  for (int i = 0; i < 10'000; ++i) {
    inputs.push_back({fmt::format("Holiday photo {} – été {}.JPG", i, i % 97),
                      plugin_host::VfsTime{1'600'000'000 + i * 3600LL, 0}});
  }
  multirename::RenameForm form;
  form.name_template = "[YMD]_[N2:12]_[C]";
  form.search = R"((\w+)\s+(\d+))";
  form.replace = "${2}-$1";
  form.digits = 5;
  form.case_mode = multirename::CaseMode::TitleAll;
  std::size_t conflicts = 0;
  const double plan = median_seconds(bench::rounds_or(9), [&] {
    const auto rows = multirename::multi_rename_plan(inputs, form, "pictures");
    conflicts = static_cast<std::size_t>(
        std::count_if(rows.begin(), rows.end(), [](const auto& r) { return r.conflict; }));
  });
  print_budget("multi-rename plan, 10,000 entries, regex", plan, 0.016);
  fmt::print("  {} conflicts\n", conflicts);

  // The comparison.
  fs::path work;
  bool own = false;
  if (argc > 1) {
    work = argv[1];
  } else {
    std::string templ = (fs::temp_directory_path() / "plimbar-bench-XXXXXX").string();
    if (!::mkdtemp(templ.data())) return 1;
    work = templ;
    own = true;
  }
  make_files(work / "left", 100'000, 0);
  make_files(work / "right", 100'000, 5'000);  // 95,000 names in common
  vfs::LocalVfs local;
  std::size_t rows = 0;
  std::vector<compare::SyncEntry> left, right;
  double list = 0, compared = 0;
  const auto listed = bench::duel(
      bench::rounds_or(5),
      [&] {
        list = bench::time_of([&] {
          left = sync_entries(local, (work / "left").string());
          right = sync_entries(local, (work / "right").string());
        });
        compared = bench::time_of([&] {
          rows = compare::compare_listings(left, right, compare::SyncMode::NameSizeTime).size();
        });
        return list + compared;
      },
      [&] {
        return bench::time_of([&] {
          if (bench::run_tool({"find", (work / "left").string(), (work / "right").string(),
                               "-mindepth", "1", "-maxdepth", "1", "-printf", "%f %s %T@\\n"},
                              true) != 0)
            std::exit(1);
        });
      });
  bench::print_ratio("synchronize, 2 x 100,000 files, listed", "plimbar", "find -printf", listed,
                     bench::goal(1.0));
  fmt::print("  {:.1f} ms listing, {:.1f} ms comparing (last round); {} rows\n", list * 1e3,
             compared * 1e3, rows);
  // What opening the dialog costs once both panels hold their listings: the files of each and
  // the dialog's rows.
  auto left_listing = local.list_dir((work / "left").string());
  auto right_listing = local.list_dir((work / "right").string());
  if (left_listing && right_listing) {
    const double open = median_seconds(bench::rounds_or(5), [&] {
      rows = app::compare_entries(*left_listing, *right_listing, true).rows.size();
    });
    print_budget("synchronize rows from two listings", open, 0.050);
  }
  if (own) fs::remove_all(work);
  return 0;
}
