// Speed of exelens's report (reading, demangling, layout) against what a user would run
// instead: nm with demangling plus readelf for the sections and the dynamic section, on
// the same files. The files are mapped as the render service maps them; the report is built
// for a 32 MiB output, as the viewer asks. The ratio is exelens ÷ the tools, the median of the
// rounds' own ratios. Fixtures are made in a temporary folder and removed at the end.
// Usage: bench_exelens [symbols=100000] [library=/usr/lib/x86_64-linux-gnu/libLLVM-14.so.1]
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <fmt/format.h>
#include <bench_support/bench_support.hpp>
#include <bench_support/ratio.hpp>

#include "exe_report.hpp"

namespace {

namespace bench = plimbar::bench;
using plimbar::bench::run_or_exit;

std::size_t report_size(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    fmt::print(stderr, "cannot open {}\n", path);
    std::exit(1);
  }
  std::size_t size = static_cast<std::size_t>(st.st_size);
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  auto report = exelens::render_exe_report(
      std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(map), size), 33'554'432);
  ::munmap(map, size);
  return report.size();
}

void compare(const std::string& what, const std::string& path, const std::string& nm_flags) {
  std::size_t bytes = 0;
  const std::string quoted = "'" + path + "'";
  const auto r = bench::duel(
      bench::rounds_or(5), [&] { return bench::time_of([&] { bytes = report_size(path); }); },
      [&] {
        return bench::time_of([&] {
          run_or_exit("nm " + nm_flags + " " + quoted + " >/dev/null");
          run_or_exit("readelf -S -d -W " + quoted + " >/dev/null");
        });
      });
  bench::print_ratio(fmt::format("{} ({} bytes)", what, bytes), "exelens",
                     fmt::format("nm {} + readelf", nm_flags), r, bench::goal(1.0));
}

}  // namespace

int main(int argc, char** argv) {
  const long symbols = argc > 1 ? std::atol(argv[1]) : 100000;
  const std::string library = argc > 2 ? argv[2] : "/usr/lib/x86_64-linux-gnu/libLLVM-14.so.1";
  std::string tmpl = (std::filesystem::temp_directory_path() / "exelens-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  const std::string dir = tmpl;

  if (std::filesystem::exists(library)) {
    compare("libLLVM (dynamic symbols)", library, "-D -C");
  } else {
    fmt::print("{} is missing; skipped\n", library);
  }

  // An unstripped C++ object: functions in nested namespaces with template arguments, written
  // as assembly so that making it takes a moment rather than a long compile.
  {
    std::ofstream s(dir + "/many.s");
    s << ".text\n";
    for (long i = 0; i < symbols; ++i) {
      // plim::detail::Worker<int, N>::run(std::vector<int> const&, unsigned long)
      std::string n = std::to_string(i);
      std::string name = fmt::format("_ZN4plim6detail6WorkerIiLi{}EE3runERKSt6vectorIiSaIiEEm", n);
      s << ".globl " << name << "\n" << name << ":\nret\n";
    }
  }
  run_or_exit("cd " + dir + " && as -o many.o many.s");
  compare(fmt::format("C++ object ({} symbols)", symbols), dir + "/many.o", "-C");

  std::filesystem::remove_all(dir);
  return 0;
}
