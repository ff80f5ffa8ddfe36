#pragma once
// What the bench programs share: timing a body, the best of several runs, starting the tools
// they are compared with, and the files the copy benches copy.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

extern char** environ;

namespace plimbar::bench {

using Clock = std::chrono::steady_clock;

// Milliseconds since `start`.
inline double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Seconds `body` takes.
inline double seconds_of(const std::function<void()>& body) {
  const auto start = Clock::now();
  body();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Seconds `body` takes with the file system synced before and after: both sides of a copy pay
// for getting their data to the disk.
inline double synced_seconds(const std::function<void()>& body) {
  ::sync();
  const auto start = Clock::now();
  body();
  ::sync();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The best of `runs` timings of `body` in milliseconds.
template <class F>
double best_ms_of(int runs, F&& body) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    body();
    best = std::min(best, ms_since(start));
  }
  return best;
}

// The best of `runs` timings of `body` in seconds, to keep one slow start-up from deciding a
// ratio.
inline double best_seconds_of(const std::function<void()>& body, int runs = 3) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i)
    best = std::min(best, seconds_of(body));
  return best;
}

// Runs `command` through the shell (with its output thrown away when `quiet`); a failure names
// the command and ends the program.
inline void run_or_exit(const std::string& command, bool quiet = false) {
  const std::string line = quiet ? command + " >/dev/null 2>&1" : command;
  if (std::system(line.c_str()) != 0) {
    fmt::print(stderr, "failed: {}\n", command);
    std::exit(1);
  }
}

// Runs a tool from its argument list (looked up in PATH, never through a shell) and waits for
// it: its exit status, or -1 when it could not start or did not exit. `quiet` sends its standard
// output to /dev/null.
inline int run_tool(std::vector<std::string> argv, bool quiet = false) {
  std::vector<char*> args;
  for (auto& a : argv)
    args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Writes `mib` MiB of random-looking data, the same every time, to `path`.
inline void write_random_file(const std::filesystem::path& path, int mib) {
  std::ofstream out(path, std::ios::binary);
  std::mt19937_64 gen(1);
  std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
  for (int i = 0; i < mib; ++i) {
    for (auto& w : block)
      w = gen();
    out.write(reinterpret_cast<const char*>(block.data()), block.size() * 8);
  }
}

// Makes 50,000 small files below `root`, the same every time: 50 folders of 10 sub-folders of
// 100 files, 0 to 8 KiB each. Returns the bytes written.
inline std::uint64_t make_small_file_tree(const std::filesystem::path& root) {
  std::uint64_t bytes = 0;
  std::mt19937 gen(2);
  std::string data(8192, 'x');
  for (int a = 0; a < 50; ++a) {
    for (int b = 0; b < 10; ++b) {
      const std::filesystem::path dir = root / fmt::format("d{}", a) / fmt::format("s{}", b);
      std::filesystem::create_directories(dir);
      for (int c = 0; c < 100; ++c) {
        const std::size_t n = gen() % 8193;
        std::ofstream(dir / fmt::format("f{}.txt", c), std::ios::binary).write(data.data(), n);
        bytes += n;
      }
    }
  }
  return bytes;
}

}  // namespace plimbar::bench
