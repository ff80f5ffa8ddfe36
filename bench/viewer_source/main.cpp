// Speed of the viewer's byte source and render link, each line ours ÷ theirs (lower is better),
// ours and theirs timed alternately in paired rounds; the times are the medians of the rounds
// and the ratio is the median of the per-round ratios, with the goal beside it:
//   a plain-TAR member (default 1 GiB) opened by access manifest through tarwell, against
//   `tar -xOf` of the same member to /dev/null (goal 1.25), with the viewer's peak anonymous
//   memory while streaming (goal under 64 MiB whatever the size);
//   a file (default 256 MiB) on a loopback SSH server opened by access manifest through
//   sftpbridge, against `scp` of the same file to /dev/null (goal 1.0), with the same peak
//   memory;
//   one render exchange of a 1 KiB and of a 32 MiB result against one 32 MiB memcpy (goal for
//   the 32 MiB result 10).
// For the share of the data file's write in the TAR time: `tar -xOf` into a file beside the
// data file, and the viewer with its folder on tmpfs (/dev/shm) when there is room.
// Dirty pages of earlier steps are written out before each timed step. Asserts nothing.
// Usage: bench_viewer_source [member MiB] [SFTP file MiB] [rounds]; a size of 0 leaves that
// part out. Rounds default to 5.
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
#include <functional>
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

int g_rounds = 5;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Paired rounds of ours and theirs, run alternately so that a change of load lands on both.
struct Paired {
  double ours_ms = -1;
  double theirs_ms = -1;
  double ratio = -1;  // the median of ours ÷ theirs over the rounds
  int rounds = 0;
};

// Each side returns its time in ms, or a negative value when it failed (which ends the rounds).
Paired paired(const std::function<double()>& ours, const std::function<double()>& theirs,
              int rounds = g_rounds) {
  std::vector<double> o, t, r;
  for (int i = 0; i < rounds; ++i) {
    const double a = ours();
    if (a < 0) break;
    const double b = theirs();
    if (b <= 0) break;
    o.push_back(a);
    t.push_back(b);
    r.push_back(a / b);
  }
  Paired p;
  p.rounds = static_cast<int>(r.size());
  if (o.empty()) return p;
  p.ours_ms = median(o);
  p.theirs_ms = median(t);
  p.ratio = median(r);
  return p;
}

// "ours X ms, theirs Y ms, median of N rounds (goal G), ratio R": the goal and ratio part.
std::string tail(const Paired& p, const std::string& goal) {
  return fmt::format("median of {} rounds ({}), ratio {:.2f}", p.rounds, goal, p.ratio);
}

// One run of the command in ms; -1 when it fails. `output`, when given, is removed first: the
// viewer always writes a new file, and cutting the last round's file down (freeing and
// discarding its blocks) is no part of what is measured.
double run_ms(const std::string& command, const fs::path& output = {}) {
  if (!output.empty()) fs::remove(output);
  ::sync();  // the writeback of earlier steps must not land on this one
  const auto t0 = Clock::now();
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) return -1;
  return ms_since(t0);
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

// Opens the byte source of a manifest with this text, round after round (the manifest is
// written afresh each time: opening deletes it), while sampling the process's anonymous memory:
// the highest peak and the last round's source.
struct Opener {
  fs::path manifest;
  std::string text;
  double peak_mib = 0;  // anonymous memory above the start while streaming
  std::expected<std::shared_ptr<const plimbar::viewer::ViewerSource>, std::string> source =
      std::unexpected(std::string("not opened"));

  // One round in ms; -1 when opening failed.
  double operator()() {
    source = std::unexpected(std::string("not opened"));  // unmaps the last round's file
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
    source = plimbar::viewer::open_source(manifest, std::nullopt);
    const double ms = ms_since(t0);
    done = true;
    sampler.join();
    peak_mib = std::max(peak_mib, static_cast<double>(peak - before) / 1024.0);
    return source ? ms : -1;
  }
};

// A plain-TAR member read through tarwell by manifest, against tar -xOf of it.
void tar_part(std::uint64_t mib) {
  const fs::path dir = make_temp_dir("bench-viewer-source-XXXXXX");
  tar_member(dir, mib);
  const std::string tar_cmd =
      fmt::format("tar -xOf '{}' member.bin > /dev/null", (dir / "a.tar").string());
  const std::string text = fmt::format(
      "{{\"kind\":\"plugin_chunk\",\"vfs_path\":\"/member.bin\",\"display_name\":\"member.bin\","
      "\"size\":{},\"plugin_exe\":\"{}\",\"plugin_args\":[\"{}\"]}}",
      mib << 20, TARWELL_EXE, (dir / "a.tar").string());
  Opener opener{dir / "manifest.json", text};
  const Paired p = paired(std::ref(opener), [&] { return run_ms(tar_cmd); });
  if (!opener.source) {
    fmt::print("plain TAR open_source failed: {}\n", opener.source.error());
    fs::remove_all(dir);
    return;
  }
  fmt::print("plain TAR member {} MiB by manifest: {:.0f} ms, tar -xOf {:.0f} ms, {}\n", mib,
             p.ours_ms, p.theirs_ms, tail(p, "goal 1.25"));
  fmt::print("peak anonymous memory while streaming: {:.1f} MiB above the start (goal < 64)\n",
             opener.peak_mib);
  opener.source = std::unexpected(std::string("done"));

  // The share of the data file's write: tar writing a file of its own beside it, and the
  // viewer writing its data file on tmpfs, each against tar -xOf to /dev/null.
  const Paired into_file = paired(
      [&] {
        return run_ms(fmt::format("tar -xOf '{}' member.bin > '{}'", (dir / "a.tar").string(),
                                  (dir / "extracted.bin").string()),
                      dir / "extracted.bin");
      },
      [&] { return run_ms(tar_cmd); });
  fs::remove(dir / "extracted.bin");
  fmt::print("  tar -xOf into a file beside the data file: {:.0f} ms, to /dev/null {:.0f} ms, {}\n",
             into_file.ours_ms, into_file.theirs_ms, tail(into_file, "no goal"));
  std::error_code ec;
  const auto shm_space = fs::space("/dev/shm", ec);
  if (!ec && shm_space.available > (mib << 20) + (256u << 20)) {
    std::string stmpl = "/dev/shm/bench-viewer-source-XXXXXX";
    const fs::path sdir = ::mkdtemp(stmpl.data());
    ::chmod(sdir.c_str(), 0700);
    Opener on_tmpfs{sdir / "manifest.json", text};
    const Paired t = paired(std::ref(on_tmpfs), [&] { return run_ms(tar_cmd); });
    if (on_tmpfs.source)
      fmt::print("  the viewer with its data file on tmpfs: {:.0f} ms, tar -xOf {:.0f} ms, {}\n",
                 t.ours_ms, t.theirs_ms, tail(t, "no goal"));
    else
      fmt::print("  the viewer with its data file on tmpfs failed: {}\n", on_tmpfs.source.error());
    on_tmpfs.source = std::unexpected(std::string("done"));
    fs::remove_all(sdir);
  }
  fs::remove_all(dir);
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
  const std::string scp_cmd = fmt::format(
      "SSH_ASKPASS='{}' SSH_ASKPASS_REQUIRE=force scp -q -F /dev/null -P {} "
      "-o UserKnownHostsFile='{}' -o GlobalKnownHostsFile=/dev/null "
      "-o StrictHostKeyChecking=yes -o PubkeyAuthentication=no "
      "-o PreferredAuthentications=password -o NumberOfPasswordPrompts=1 "
      "'{}@127.0.0.1:{}' /dev/null < /dev/null",
      askpass.string(), server->port, known_hosts.string(), server->user.name, remote.string());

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
  Opener opener{dir / "manifest.json", text};
  bool scp_failed = false;
  const Paired p = paired(std::ref(opener), [&] {
    const double ms = run_ms(scp_cmd);
    scp_failed = ms < 0;
    return ms;
  });
  if (old_home)
    ::setenv("HOME", saved_home.c_str(), 1);
  else
    ::unsetenv("HOME");

  if (!opener.source) {
    fmt::print("SFTP open_source failed: {}\n", opener.source.error());
  } else if (scp_failed) {
    fmt::print(
        "SFTP file {} MiB by manifest: scp failed without a terminal (no sign-in?), no "
        "ratio\n",
        mib);
  } else {
    fmt::print("SFTP file {} MiB by manifest: {:.0f} ms, scp {:.0f} ms, {}\n", mib, p.ours_ms,
               p.theirs_ms, tail(p, "goal 1.00"));
  }
  if (opener.source)
    fmt::print(
        "peak anonymous memory while streaming over SFTP: {:.1f} MiB above the start (goal < "
        "64)\n",
        opener.peak_mib);
  opener.source = std::unexpected(std::string("done"));
  fs::remove_all(dir);
  fs::remove(remote);
}

// Render exchanges: level 0 is 1 KiB of pixels, level 1 just under 32 MiB; each against one
// memcpy of 32 MiB between buffers already touched.
int render_part() {
  std::string ptmpl = (fs::temp_directory_path() / "bench-render-XXXXXX").string();
  const fs::path pdir = ::mkdtemp(ptmpl.data());
  std::ofstream(pdir / "p.tpv") << "levels 0 16x16 2896x2896\n";
  auto link = plimbar::viewer::connect_viewer_plugin(TESTPREVIEW_EXE, (pdir / "p.tpv").string());
  fs::remove_all(pdir);
  if (!link) {
    fmt::print("render link failed: {}\n", link.error());
    return 1;
  }
  std::vector<char> a(32u << 20, 1), b(32u << 20, 2);
  const auto memcpy_ms = [&] {
    const auto t0 = Clock::now();
    std::memcpy(b.data(), a.data(), a.size());
    return ms_since(t0);
  };
  bool failed = false;
  for (const std::uint32_t level : {0u, 1u}) {
    // A 1 KiB exchange is far below the clock's noise on its own: 100 of them a round.
    const int batch = level == 0 ? 100 : 1;
    const Paired p = paired(
        [&] {
          const auto t0 = Clock::now();
          for (int i = 0; i < batch; ++i)
            if (!plimbar::viewer::request_level(link->session, level)) return -1.0;
          return ms_since(t0) / batch;
        },
        memcpy_ms, std::max(g_rounds, 11));
    if (p.rounds == 0) {
      failed = true;
      continue;
    }
    fmt::print("render exchange of level {} ({}): {:.3f} ms, one 32 MiB memcpy {:.3f} ms, {}\n",
               level, level == 0 ? "1 KiB" : "32 MiB", p.ours_ms, p.theirs_ms,
               tail(p, level == 0 ? "no goal" : "goal 10"));
  }
  if (failed) fmt::print("a render exchange failed\n");
  return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const std::uint64_t sftp_mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 256;
  g_rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
  if (mib > 0) tar_part(mib);
  if (sftp_mib > 0) sftp_part(sftp_mib);
  return render_part();
}
