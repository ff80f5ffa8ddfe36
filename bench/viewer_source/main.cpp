// Speed of the viewer's byte source and render link:
//   a plain-TAR member (default 1 GiB) opened by access manifest through tarwell, against
//   `tar -xOf` of the same member to /dev/null (ratio tar time / viewer time; goal 0.8), with
//   the viewer's peak anonymous memory while streaming (goal under 64 MiB whatever the size);
//   a file (default 256 MiB) on a loopback SSH server opened by access manifest through
//   sftpbridge, against `scp` of the same file to /dev/null (ratio scp time / viewer time; goal
//   0.5), with the same peak memory;
//   the time of one render exchange for a 1 KiB and a 32 MiB result against one 32 MiB memcpy.
// For the share of the data file's write in the TAR time: `tar -xOf` into a file beside the
// data file, and the viewer with its folder on tmpfs (/dev/shm) when there is room.
// Dirty pages of earlier steps are written out before each timed step.
// Prints times and ratios; asserts nothing.
// Every byte-source and copy-tool time is the median of a few rounds (default 3); a render
// exchange time is the mean of many.
// Usage: bench_viewer_source [member MiB] [SFTP file MiB] [rounds].
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <plimbar/quoted_string.hpp>

#include "access_manifest.hpp"
#include "net_testkit/servers.hpp"
#include "render_link.hpp"

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

long rss_anon_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("RssAnon:", 0) == 0) return std::stol(line.substr(8));
  return -1;
}

int g_rounds = 3;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The median time of the command over the rounds; -1 when it fails. `output`, when given, is
// removed before each round: the viewer always writes a new file, and cutting the last round's
// file down (freeing and discarding its blocks) is no part of what is measured.
double run_ms(const std::string& command, const fs::path& output = {}) {
  std::vector<double> times;
  for (int i = 0; i < g_rounds; ++i) {
    if (!output.empty()) fs::remove(output);
    ::sync();  // the writeback of earlier steps must not land on this one
    const auto t0 = Clock::now();
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) return -1;
    times.push_back(ms_since(t0));
  }
  return median(std::move(times));
}

void fill_file(const fs::path& path, std::uint64_t mib) {
  std::ofstream out(path, std::ios::binary);
  std::vector<char> block(1 << 20);
  for (std::uint64_t i = 0; i < mib; ++i) {
    for (std::size_t j = 0; j < block.size(); j += 8)
      std::memcpy(block.data() + j, &i, sizeof i);  // distinct blocks, cheap to make
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
}

void tar_member(const fs::path& dir, std::uint64_t mib) {
  fs::create_directory(dir / "src");
  fill_file(dir / "src" / "member.bin", mib);
  const std::string cmd = fmt::format("tar -cf '{}' -C '{}' member.bin", (dir / "a.tar").string(),
                                      (dir / "src").string());
  if (std::system(cmd.c_str()) != 0) std::exit(2);
  fs::remove(dir / "src" / "member.bin");
}

fs::path make_temp_dir(const char* name) {
  std::string tmpl = (fs::temp_directory_path() / name).string();
  const fs::path dir = ::mkdtemp(tmpl.data());
  ::chmod(dir.c_str(), 0700);
  return dir;
}

std::string json_string(const std::string& text) {
  std::string out;
  plimbar::append_quoted(out, text);
  return out;
}

struct Opened {
  double ms = 0;
  double peak_mib = 0;  // anonymous memory above the start while streaming
  std::expected<std::shared_ptr<const plimbar::viewer::ViewerSource>, std::string> source;
};

// Opens the byte source of a manifest with this text (written afresh each round: opening
// deletes it) while sampling the process's anonymous memory: the median time, the highest
// peak and the last round's source.
Opened open_sampled(const fs::path& manifest, const std::string& text) {
  Opened out;
  std::vector<double> times;
  for (int i = 0; i < g_rounds; ++i) {
    out.source = std::unexpected(std::string("not opened"));  // unmaps the last round's file
    fs::remove(manifest.parent_path() / plimbar::viewer::DATA_FILE_NAME);  // a new file each time
    std::ofstream(manifest) << text;
    std::atomic<bool> done{false};
    std::atomic<long> peak{rss_anon_kib()};
    const long before = peak.load();
    ::sync();
    std::thread sampler([&] {
      while (!done) {
        peak = std::max(peak.load(), rss_anon_kib());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    const auto t0 = Clock::now();
    out.source = plimbar::viewer::open_source(manifest, std::nullopt);
    times.push_back(ms_since(t0));
    done = true;
    sampler.join();
    out.peak_mib = std::max(out.peak_mib, static_cast<double>(peak - before) / 1024.0);
    if (!out.source) break;
  }
  out.ms = median(std::move(times));
  return out;
}

// A file on a loopback SSH server read through sftpbridge by manifest, against scp of it.
void sftp_part(std::uint64_t mib) {
  auto server = net_testkit::start_ssh_server();
  if (!server) {
    fmt::print("SFTP file: no loopback SSH server here: {}\n", server.error());
    return;
  }
  const fs::path remote = fs::path(server->root) / "remote.bin";
  fill_file(remote, mib);
  ::chown(remote.c_str(), server->user.uid, server->user.gid);

  const fs::path dir = make_temp_dir("bench-viewer-sftp-XXXXXX");
  // The server's key is known up front, for both clients, so neither trusts on first use.
  const fs::path known_hosts = dir / "home" / ".ssh" / "known_hosts";
  fs::create_directories(known_hosts.parent_path());
  std::ofstream(known_hosts) << fmt::format("[127.0.0.1]:{} {}\n", server->port,
                                            server->host_public_key);

  // scp signs in without a terminal through an askpass program that prints the password from a
  // file only this user reads; the password never appears on a command line.
  const fs::path password_file = dir / "password";
  std::ofstream(password_file) << server->user.password << "\n";
  ::chmod(password_file.c_str(), 0600);
  const fs::path askpass = dir / "askpass";
  std::ofstream(askpass) << fmt::format("#!/bin/sh\nexec cat '{}'\n", password_file.string());
  ::chmod(askpass.c_str(), 0700);
  const double scp_ms = run_ms(fmt::format(
      "SSH_ASKPASS='{}' SSH_ASKPASS_REQUIRE=force scp -q -F /dev/null -P {} "
      "-o UserKnownHostsFile='{}' -o GlobalKnownHostsFile=/dev/null "
      "-o StrictHostKeyChecking=yes -o PubkeyAuthentication=no "
      "-o PreferredAuthentications=password -o NumberOfPasswordPrompts=1 "
      "'{}@127.0.0.1:{}' /dev/null < /dev/null",
      askpass.string(), server->port, known_hosts.string(), server->user.name, remote.string()));

  const fs::path manifest = dir / "manifest.json";
  const std::string text = fmt::format(
      "{{\"kind\":\"plugin_chunk\",\"vfs_path\":{},\"display_name\":\"remote.bin\","
      "\"size\":{},\"plugin_exe\":{},\"plugin_args\":[\"127.0.0.1\",\"{}\",{},\"\"],"
      "\"plugin_secrets\":[{}]}}",
      json_string(remote.string()), mib << 20, json_string(SFTPBRIDGE_EXE), server->port,
      json_string(server->user.name), json_string(server->user.password));
  // The plugin finds the known hosts below HOME.
  const char* old_home = std::getenv("HOME");
  const std::string saved_home = old_home ? old_home : "";
  ::setenv("HOME", (dir / "home").c_str(), 1);
  Opened opened = open_sampled(manifest, text);
  if (old_home)
    ::setenv("HOME", saved_home.c_str(), 1);
  else
    ::unsetenv("HOME");

  if (!opened.source) {
    fmt::print("SFTP open_source failed: {}\n", opened.source.error());
  } else if (scp_ms < 0) {
    fmt::print(
        "SFTP file {} MiB by manifest: {:.0f} ms; scp failed without a terminal (no sign-in?), "
        "no ratio\n",
        mib, opened.ms);
  } else {
    fmt::print("SFTP file {} MiB by manifest: {:.0f} ms, scp {:.0f} ms, ratio {:.2f} (goal 0.5)\n",
               mib, opened.ms, scp_ms, scp_ms / opened.ms);
  }
  if (opened.source) {
    fmt::print(
        "peak anonymous memory while streaming over SFTP: {:.1f} MiB above the start (goal < "
        "64)\n",
        opened.peak_mib);
    opened.source->reset();
  }
  fs::remove_all(dir);
  fs::remove(remote);
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const std::uint64_t sftp_mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 256;
  g_rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  const fs::path dir = make_temp_dir("bench-viewer-source-XXXXXX");
  tar_member(dir, mib);

  const double tar_ms =
      run_ms(fmt::format("tar -xOf '{}' member.bin > /dev/null", (dir / "a.tar").string()));
  const std::string text = fmt::format(
      "{{\"kind\":\"plugin_chunk\",\"vfs_path\":\"/member.bin\",\"display_name\":\"member.bin\","
      "\"size\":{},\"plugin_exe\":\"{}\",\"plugin_args\":[\"{}\"]}}",
      mib << 20, TARWELL_EXE, (dir / "a.tar").string());
  Opened opened = open_sampled(dir / "manifest.json", text);
  if (!opened.source) {
    fmt::print("open_source failed: {}\n", opened.source.error());
    fs::remove_all(dir);
    return 1;
  }
  fmt::print(
      "plain TAR member {} MiB by manifest: {:.0f} ms, tar -xOf {:.0f} ms, ratio {:.2f} "
      "(goal 0.8)\n",
      mib, opened.ms, tar_ms, tar_ms / opened.ms);
  fmt::print("peak anonymous memory while streaming: {:.1f} MiB above the start (goal < 64)\n",
             opened.peak_mib);
  opened.source->reset();

  // The share of the data file's write: tar writing a file of its own beside it, and the
  // viewer writing its data file on tmpfs.
  const double tar_file_ms =
      run_ms(fmt::format("tar -xOf '{}' member.bin > '{}'", (dir / "a.tar").string(),
                         (dir / "extracted.bin").string()),
             dir / "extracted.bin");
  fs::remove(dir / "extracted.bin");
  fmt::print("  tar -xOf into a file beside the data file: {:.0f} ms\n", tar_file_ms);
  std::error_code ec;
  const auto shm_space = fs::space("/dev/shm", ec);
  if (!ec && shm_space.available > (mib << 20) + (256u << 20)) {
    std::string stmpl = "/dev/shm/bench-viewer-source-XXXXXX";
    const fs::path sdir = ::mkdtemp(stmpl.data());
    ::chmod(sdir.c_str(), 0700);
    Opened on_tmpfs = open_sampled(sdir / "manifest.json", text);
    if (on_tmpfs.source)
      fmt::print("  the viewer with its data file on tmpfs: {:.0f} ms, ratio {:.2f}\n", on_tmpfs.ms,
                 tar_ms / on_tmpfs.ms);
    else
      fmt::print("  the viewer with its data file on tmpfs failed: {}\n", on_tmpfs.source.error());
    fs::remove_all(sdir);
  }
  fs::remove_all(dir);

  sftp_part(sftp_mib);

  // Render exchanges: level 0 is 1 KiB of pixels, level 1 just under 32 MiB.
  std::string ptmpl = (fs::temp_directory_path() / "bench-render-XXXXXX").string();
  const fs::path pdir = ::mkdtemp(ptmpl.data());
  std::ofstream(pdir / "p.tpv") << "levels 0 16x16 2896x2896\n";
  auto link = plimbar::viewer::connect_viewer_plugin(TESTPREVIEW_EXE, (pdir / "p.tpv").string());
  if (!link) {
    fmt::print("render link failed: {}\n", link.error());
    fs::remove_all(pdir);
    return 1;
  }
  std::vector<char> a(32u << 20, 1), b(32u << 20);
  auto t1 = Clock::now();
  std::memcpy(b.data(), a.data(), a.size());
  const double memcpy_ms = ms_since(t1);
  for (const std::uint32_t level : {0u, 1u}) {
    const int rounds = level == 0 ? 200 : 10;
    t1 = Clock::now();
    for (int i = 0; i < rounds; ++i)
      if (!plimbar::viewer::request_level(link->session, level)) return 1;
    const double each = ms_since(t1) / rounds;
    fmt::print(
        "render exchange of level {} ({}): {:.3f} ms, {:.1f}× one 32 MiB memcpy ({:.3f} ms)\n",
        level, level == 0 ? "1 KiB" : "32 MiB", each, each / memcpy_ms, memcpy_ms);
  }
  fs::remove_all(pdir);
  return 0;
}
