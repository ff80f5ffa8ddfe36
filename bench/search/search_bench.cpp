// Times plimbar_search against the tools a user would reach for (fd, find, ripgrep, grep) on a
// generated tree of text and binary files and on one large text file, warm cache, and prints
// the ratio plimbar_search ÷ other for each case (below 1: plimbar_search is faster), the
// median of the ratios of several rounds in which both take turns at going first. The worker
// searches on one thread; content searches compare it with single-threaded ripgrep and grep,
// and some with ripgrep on its default threads as well.
//
//   search_bench [--dir D] [--files N] [--big-mib M] [--runs R] [--worker PATH]
// (R: the rounds, 5 unless PLIMBAR_BENCH_ROUNDS says otherwise)
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <bench_support/ratio.hpp>

namespace {

namespace fs = std::filesystem;

struct Config {
  std::string dir = "/tmp/plimbar-search-bench";
  std::size_t files = 200000;
  std::size_t big_mib = 1024;
  int runs = plimbar::bench::rounds_or(5);
#ifdef SEARCH_BIN
  std::string worker = SEARCH_BIN;
#else
  std::string worker = "plimbar_search";
#endif
};

// A pool of generated text lines that files are cut from.
std::string make_text_pool(std::mt19937_64& rng, std::size_t bytes) {
  std::vector<std::string> words;
  std::uniform_int_distribution<int> len(2, 10);
  std::uniform_int_distribution<int> letter(0, 25);
  for (int i = 0; i < 4000; ++i) {
    std::string w;
    for (int k = len(rng); k > 0; --k)
      w.push_back(static_cast<char>('a' + letter(rng)));
    words.push_back(std::move(w));
  }
  for (const char* w : {"the", "and", "for", "int", "return", "if", "else", "struct", "fn", "let",
                        "const", "void", "class", "while", "Error", "Result"}) {
    for (int k = 0; k < 40; ++k)
      words.push_back(w);
  }
  std::uniform_int_distribution<std::size_t> pick(0, words.size() - 1);
  std::uniform_int_distribution<int> line_len(20, 110);
  std::string pool;
  pool.reserve(bytes + 256);
  while (pool.size() < bytes) {
    const int target = line_len(rng);
    std::size_t start = pool.size();
    while (pool.size() - start < static_cast<std::size_t>(target)) {
      pool += words[pick(rng)];
      pool.push_back(pick(rng) % 9 == 0 ? ',' : ' ');
    }
    pool.back() = '\n';
  }
  return pool;
}

void write_all(const std::string& path, const std::string& a) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) throw std::runtime_error("cannot create " + path);
  std::fwrite(a.data(), 1, a.size(), f);
  std::fclose(f);
}

// The tree: 20 × 10 folders of text files in several languages' suffixes, 5 % binary files;
// 0.2 % of the text files hold "Plimbar" on one line, some binaries the bytes DE AD BE EF.
void generate(const Config& cfg) {
  const std::string stamp =
      cfg.dir + "/.generated-" + std::to_string(cfg.files) + "-" + std::to_string(cfg.big_mib);
  if (fs::exists(stamp)) return;
  fmt::print("generating {} files and a {} MiB file in {} ...\n", cfg.files, cfg.big_mib, cfg.dir);
  std::fflush(stdout);
  fs::remove_all(cfg.dir);
  std::mt19937_64 rng(42);
  const std::string pool = make_text_pool(rng, 64u << 20);
  std::uniform_int_distribution<std::size_t> offset(0, pool.size() - (256u << 10));
  std::lognormal_distribution<double> size_dist(8.8, 1.0);  // median about 6.6 KiB
  std::uniform_int_distribution<int> percent(0, 999);
  const char* exts[] = {".txt", ".rs", ".c", ".md", ".py", ".h"};
  std::string bin;
  for (std::size_t i = 0; i < cfg.files; ++i) {
    const std::string folder =
        fmt::format("{}/tree/top{:02}/sub{:02}", cfg.dir, i % 20, (i / 20) % 10);
    if (i < 200) fs::create_directories(folder);
    const std::string base = fmt::format("{}/file{:06}", folder, i);
    const int roll = percent(rng);
    const std::size_t size =
        std::min<std::size_t>(static_cast<std::size_t>(size_dist(rng)) + 64, 200u << 10);
    if (roll < 50) {
      bin.resize(size * 4);
      for (char& c : bin)
        c = static_cast<char>(rng());
      bin[0] = 0;
      if (roll < 5) bin.replace(bin.size() / 2, 4, "\xDE\xAD\xBE\xEF");
      write_all(base + ".bin", bin);
      continue;
    }
    std::size_t start = offset(rng);
    start = pool.find('\n', start) + 1;
    std::size_t stop = pool.find('\n', start + size);
    std::string text = pool.substr(start, stop + 1 - start);
    if (roll >= 998) text.insert(text.find('\n', text.size() / 2) + 1, "found Plimbar here\n");
    write_all(base + exts[i % 6], text);
  }
  // One large text file with a single match at 60 MiB: literal and regex queries read at most
  // 64 MiB of a file, so a match further in would not be reported.
  const std::string big = cfg.dir + "/big.txt";
  FILE* f = std::fopen(big.c_str(), "wb");
  const std::size_t chunk = 4u << 20;
  for (std::size_t done = 0; done + chunk <= (cfg.big_mib << 20); done += chunk) {
    const std::size_t at = offset(rng) % (pool.size() - 2 * chunk);
    const std::size_t s = pool.find('\n', at) + 1;
    const std::size_t e = pool.find('\n', s + chunk - 200) + 1;
    std::fwrite(pool.data() + s, 1, e - s, f);
    if (done == (60u << 20)) std::fputs("one Plimbar line\n", f);
  }
  std::fclose(f);
  write_all(stamp, "");
}

struct Timing {
  double seconds = 0;
  std::size_t lines = 0;  // output lines; for the worker, hit records
};

// Runs argv with stdin a pipe held open (the worker stops when it ends), stdout drained and
// counted, stderr discarded; the wall time of one run.
Timing run_once(std::vector<std::string> argv, const std::string& request = "") {
  Timing timing{1e9, 0};
  {
    if (!request.empty()) write_all(argv.back(), request);
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    std::vector<char*> args;
    for (auto& a : argv)
      args.push_back(a.data());
    args.push_back(nullptr);
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      const int null_fd = ::open("/dev/null", O_WRONLY);
      ::dup2(null_fd, 2);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    std::string output;
    char buf[1 << 16];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) {
      output.append(buf, static_cast<std::size_t>(n));
    }
    std::size_t lines = 0;
    for (std::size_t p = 0; p < output.size();) {
      const std::size_t nl = output.find('\n', p);
      const std::size_t end = nl == std::string::npos ? output.size() : nl;
      if (request.empty() || output.compare(p, 13, R"({"v":1,"hit":)") == 0) ++lines;
      p = end + 1;
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(in[1]);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    timing = Timing{s, lines};
  }
  return timing;
}

struct Case {
  std::string name;
  std::string root;
  nlohmann::json extra;  // request keys besides root
  std::vector<std::vector<std::string>> others;
};

// The command without its last argument (the searched path), for the table.
std::string label(const std::vector<std::string>& argv) {
  std::string out;
  for (std::size_t i = 0; i + 1 < argv.size(); ++i) {
    if (i > 0) out += ' ';
    out += argv[i];
  }
  return out.size() > 40 ? out.substr(0, 37) + "..." : out;
}

// The goals of the one-thread content search: at most 0.8 × single-threaded ripgrep and
// 0.6 × grep over the tree.
plimbar::bench::Goal goal_of(const std::string& name, const std::vector<std::string>& other) {
  if (name != "literal") return plimbar::bench::NO_GOAL;
  if (other[0] == "rg" && other[1] == "-j1") return plimbar::bench::goal(0.8);
  if (other[0] == "grep" && other[1] == "-rl") return plimbar::bench::goal(0.6);
  return plimbar::bench::NO_GOAL;
}

}  // namespace

int main(int argc, char** argv) {
  Config cfg;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    const std::string v = argv[i + 1];
    if (k == "--dir")
      cfg.dir = v;
    else if (k == "--files")
      cfg.files = std::stoul(v);
    else if (k == "--big-mib")
      cfg.big_mib = std::stoul(v);
    else if (k == "--runs")
      cfg.runs = std::stoi(v);
    else if (k == "--worker")
      cfg.worker = v;
  }
  generate(cfg);
  const std::string tree = cfg.dir + "/tree";
  const std::string big = cfg.dir + "/big.txt";
  auto content = [](const char* q, const char* mode, bool cs, bool word) {
    return nlohmann::json{
        {"content", {{"query", q}, {"mode", mode}, {"case_sensitive", cs}, {"whole_word", word}}}};
  };
  const auto hex = nlohmann::json{{"content", {{"query", "de ad be ef"}, {"mode", "hex"}}}};
  const std::vector<Case> cases = {
      {"names *.rs",
       tree,
       {{"mask", "*.rs"}},
       {{"fdfind", "-u", "-g", "*.rs", tree}, {"find", tree, "-name", "*.rs"}}},
      {"names *.rs;*.md",
       tree,
       {{"mask", "*.rs;*.md"}},
       {{"fdfind", "-u", "-g", "*.{rs,md}", tree},
        {"find", tree, "(", "-name", "*.rs", "-o", "-name", "*.md", ")"}}},
      {"literal",
       tree,
       content("Plimbar", "literal", true, false),
       {{"rg", "-j1", "-l", "-uu", "Plimbar", tree},
        {"grep", "-rl", "Plimbar", tree},
        {"grep", "-rlI", "Plimbar", tree},
        {"rg", "-l", "-uu", "Plimbar", tree}}},
      {"regex",
       tree,
       content("Pl[a-z]+ar h", "regex", true, false),
       {{"rg", "-j1", "-l", "-uu", "Pl[a-z]+ar h", tree},
        {"grep", "-rlE", "Pl[a-z]+ar h", tree},
        {"rg", "-l", "-uu", "Pl[a-z]+ar h", tree}}},
      {"literal, any case",
       tree,
       content("plimbar", "literal", false, false),
       {{"rg", "-j1", "-l", "-uu", "-i", "plimbar", tree}, {"grep", "-rli", "plimbar", tree}}},
      {"whole word",
       tree,
       content("Plimbar", "literal", true, true),
       {{"rg", "-j1", "-l", "-uu", "-w", "Plimbar", tree}, {"grep", "-rlw", "Plimbar", tree}}},
      {"hex", tree, hex, {{"rg", "-j1", "-l", "-uu", "-a", "(?-u)\\xde\\xad\\xbe\\xef", tree}}},
      {"big file literal @60MiB",
       big,
       content("Plimbar", "literal", true, false),
       {{"rg", "-l", "Plimbar", big}, {"grep", "-l", "Plimbar", big}}},
      {"big file any case @60MiB",
       big,
       content("plimbar", "literal", false, false),
       {{"rg", "-l", "-i", "plimbar", big}}},
      {"big file regex @60MiB",
       big,
       content("Pl[a-z]+ar l", "regex", true, false),
       {{"rg", "-l", "Pl[a-z]+ar l", big}}},
      {"big file hex, absent", big, hex, {{"rg", "-l", "-a", "(?-u)\\xde\\xad\\xbe\\xef", big}}},
  };

  for (const Case& c : cases) {
    nlohmann::json req = c.extra;
    req["root"] = c.root;
    const std::string file = cfg.dir + "/request.json";
    const std::vector<std::string> worker{cfg.worker, "--manifest", file};
    (void)run_once(worker, req.dump());  // warm the cache
    for (const auto& other : c.others) {
      std::size_t hits = 0, lines = 0;
      const auto rounds = plimbar::bench::duel(
          cfg.runs,
          [&] {
            const Timing t = run_once(worker, req.dump());
            hits = t.lines;
            return t.seconds;
          },
          [&] {
            const Timing t = run_once(other);
            lines = t.lines;
            return t.seconds;
          });
      plimbar::bench::print_ratio(fmt::format("{} ({} hits, {} lines)", c.name, hits, lines),
                                  "plimbar", label(other), rounds, goal_of(c.name, other));
    }
    std::fflush(stdout);
  }
  return 0;
}
