// Times the update download with its SHA-256 and signature check against what a user would run
// instead (`curl -o FILE URL && sha256sum FILE`), both fetching the same file from the loopback
// HTTPS server, and prints the ratio plimbar ÷ curl (the median of the rounds' own ratios; at
// most 1.1 is the goal) and how much the
// peak memory grew during the download (it must not grow with the file).
//
//   update_bench [--mib N] [--runs R]
#include <sys/resource.h>

#include <fmt/format.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <net_testkit/servers.hpp>
#include <random>
#include <self_update/self_update.hpp>
#include <string>

#include <bench_support/ratio.hpp>

#include "kit.hpp"

namespace {

namespace fs = std::filesystem;
namespace kit = self_update_kit;
using namespace plimbar::selfupdate;
using Clock = std::chrono::steady_clock;

long max_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = 256;
  int runs = plimbar::bench::rounds_or(5);
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--mib") mib = std::strtoul(argv[i + 1], nullptr, 10);
    if (a == "--runs") runs = std::atoi(argv[i + 1]);
  }
  auto server = net_testkit::start_https_server();
  if (!server) {
    fmt::print(stderr, "cannot start the server: {}\n", server.error());
    return 1;
  }
  const std::string build = server->root + "/new.bin";
  {
    std::ofstream out(build, std::ios::binary);
    std::mt19937_64 rng(42);
    std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
    for (std::size_t m = 0; m < mib; ++m) {
      for (auto& w : block)
        w = rng();
      out.write(reinterpret_cast<const char*>(block.data()), 1 << 20);
    }
  }
  const std::string work = server->dir.path() + "/work";
  fs::create_directory(work);
  const kit::SigningKey key = kit::make_signing_key(work, "publisher");
  CachedUpdate update;
  update.version = "9.0.0";
  update.url = server->url("/files/new.bin");
  update.sha256 = kit::sha256_hex(build);
  update.signature = kit::sign(key, kit::sha256_raw(build), work);
  update.size = fs::file_size(build);

  const std::string appimage = work + "/Bench.AppImage";
  kit::write_file(appimage, "old\n");
  setenv("APPIMAGE", appimage.c_str(), 1);
  setenv("APPDIR", fs::read_symlink("/proc/self/exe").parent_path().c_str(), 1);
  setenv("SSL_CERT_FILE", server->ca_file.c_str(), 1);
  setenv(KEY_VARIABLE, key.public_base64.c_str(), 1);
  const UpdateSettings settings = update_settings();

  const std::string curl_out = work + "/curl.bin";
  const std::string curl_cmd =
      fmt::format("curl -sS --cacert '{}' -o '{}' '{}' && sha256sum '{}' > /dev/null",
                  server->ca_file, curl_out, update.url, curl_out);

  plimbar::bench::Rounds rounds;
  long rss_growth = 0;
  for (int run = 0; run < runs; ++run) {
    const long rss_before = max_rss_kib();
    auto start = Clock::now();
    auto staged = download_and_apply_update(settings, update, [](const UpdateProgress&) {});
    const double ours = seconds_since(start);
    if (!staged) {
      fmt::print(stderr, "download failed: {}\n", staged.error().text());
      return 1;
    }
    rss_growth = std::max(rss_growth, max_rss_kib() - rss_before);

    fs::remove(curl_out);
    start = Clock::now();
    if (std::system(curl_cmd.c_str()) != 0) {
      fmt::print(stderr, "curl failed\n");
      return 1;
    }
    rounds.add(ours, seconds_since(start));
  }
  plimbar::bench::print_ratio(fmt::format("update download and check, {} MiB", mib), "plimbar",
                              "curl+sha256sum", rounds, plimbar::bench::goal(1.1));
  fmt::print("  peak memory growth        {} KiB during a download\n", rss_growth);
  return 0;
}
