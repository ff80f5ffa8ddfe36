// ReadRange of 4 MiB pieces through a real plugin process, against dd writing the same
// bytes into a Unix socket that this program drains. Prints both rates, and the time of ours ÷
// the time of dd (the median of several rounds; the goal is at least 1 GB/s and at most 3 × dd).
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include <bench_support/ratio.hpp>
#include <plugin_host/plugin_host.hpp>

// Both measurements read the one 64 MiB file that main writes into a temporary folder, and share
// nothing else. plugin_rate and dd_rate each go through it ROUNDS times and return bytes per
// second. main turns those rates back into seconds for duel, then prints the medians as rates
// again.
extern char** environ;

namespace pp = plugin_protocol;
namespace fs = std::filesystem;
namespace bench = plimbar::bench;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint64_t PIECE = 4ull << 20;
// A multiple of PIECE, giving 16 requests per pass and 128 per measurement, and of main's 1 MiB
// block, whose count comes from an integer division.
constexpr std::uint64_t FILE_SIZE = 64ull << 20;
constexpr int ROUNDS = 8;  // 512 MiB per measurement

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

double plugin_rate(const fs::path& dir) {
  plugin_host::PluginHost host(std::string(PLIMBAR_TEST_PLUGIN_DIR) + "/testplug/testplug",
                               {dir.string()}, {});
  // Answered before the clock starts, so bringing the plugin up is not timed.
  if (!host.call(pp::op::Stat{"/"})) {
    std::fprintf(stderr, "the test plugin did not start\n");
    std::exit(1);
  }
  std::uint64_t total = 0;
  const auto start = Clock::now();
  for (int r = 0; r < ROUNDS; ++r)
    for (std::uint64_t off = 0; off < FILE_SIZE; off += PIECE) {
      auto reply = host.call(pp::op::ReadRange{"/data.bin", off, PIECE});
      if (!reply || !std::holds_alternative<pp::reply::Bytes>(*reply)) {
        std::fprintf(stderr, "ReadRange failed\n");
        std::exit(1);
      }
      // Counts the bytes received, not those asked for, so a short reply lowers the rate.
      total += std::get<pp::reply::Bytes>(*reply).data.size();
    }
  return static_cast<double>(total) / seconds_since(start);
}

double dd_rate(const fs::path& file) {
  std::uint64_t total = 0;
  // Spawning and reaping dd in each round falls inside this time.
  const auto start = Clock::now();
  for (int r = 0; r < ROUNDS; ++r) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::exit(1);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The duplicate on descriptor 1 loses close-on-exec, so dd keeps it while both original ends
    // close.
    posix_spawn_file_actions_adddup2(&fa, sv[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::string in = "if=" + file.string();
    std::vector<std::string> args{"dd", in, "bs=4M", "iflag=fullblock"};
    // Holds pointers into args, which must stay unchanged until the spawn.
    std::vector<char*> argv;
    for (auto& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (::posix_spawnp(&pid, "dd", &fa, nullptr, argv.data(), environ) != 0) std::exit(1);
    posix_spawn_file_actions_destroy(&fa);
    ::close(sv[1]);
    std::vector<char> buf(PIECE);
    ssize_t n;
    // End of file comes once dd exits, because the parent's copy of the write end is already
    // closed. Draining must precede waitpid: dd would block on a full socket and never exit.
    while ((n = ::read(sv[0], buf.data(), buf.size())) > 0)
      total += static_cast<std::uint64_t>(n);
    ::close(sv[0]);
    ::waitpid(pid, nullptr, 0);
  }
  return static_cast<double>(total) / seconds_since(start);
}

}  // namespace

int main() {
  char templ[] = "/tmp/bench-plugin-host-XXXXXX";
  const fs::path dir = ::mkdtemp(templ);
  {
    std::vector<char> block(1 << 20);
    // The cast keeps the low byte: 7, 138, then 269 - 256 = 13.
    for (std::size_t i = 0; i < block.size(); ++i)
      block[i] = static_cast<char>(i * 131 + 7);
    // The enclosing block closes the stream, so the data is flushed before dd opens the file.
    std::ofstream out(dir / "data.bin", std::ios::binary);
    for (std::uint64_t i = 0; i < FILE_SIZE / block.size(); ++i)
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  (void)dd_rate(dir / "data.bin");  // warm the page cache
  // The seconds of one measurement (512 MiB) from each side's rate.
  constexpr double BYTES = static_cast<double>(FILE_SIZE) * ROUNDS;
  const auto r = bench::duel(
      bench::rounds_or(5), [&] { return BYTES / plugin_rate(dir); },
      [&] { return BYTES / dd_rate(dir / "data.bin"); });
  fs::remove_all(dir);
  // Seconds back to a rate, with MB as 10^6 bytes: 536,870,912 bytes in 0.5 s print as 1074.
  std::printf("ReadRange 4 MiB through the plugin: %.0f MB/s\n", BYTES / r.ours_median() / 1e6);
  std::printf("dd into a Unix socket:              %.0f MB/s\n", BYTES / r.theirs_median() / 1e6);
  bench::print_ratio("ReadRange 4 MiB pieces, 512 MiB", "plugin", "dd", r, bench::goal(3.0));
  return 0;
}
