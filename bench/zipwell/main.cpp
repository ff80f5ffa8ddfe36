// Speed of the zipwell program as the host sees it, as ratios zipwell ÷ unzip (the median of the
// rounds' own ratios, both taking turns at going first after one warm-up run each):
//   opening an archive of many members (process start to Hello) against `unzip -l`, and the
//   memory the open archive holds (resident set, in all and per member);
//   streaming one large member through OpenStream/ReadStream against `unzip -p`.
// Fixtures are made in a temporary folder and removed at the end.
// Usage: bench_zipwell [members=1000000] [member MiB=1024]
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <fmt/format.h>
#include <bench_support/ratio.hpp>
#include <plugin_protocol/wire.hpp>

extern char** environ;

namespace {

namespace pp = plugin_protocol;

// One warm-up run of each side for the page cache, then the rounds of both.
plimbar::bench::Rounds duel(const std::function<void()>& ours,
                            const std::function<void()>& theirs) {
  ours();
  theirs();
  return plimbar::bench::duel(
      plimbar::bench::rounds_or(5), [&] { return plimbar::bench::time_of(ours); },
      [&] { return plimbar::bench::time_of(theirs); });
}

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    fmt::print(stderr, "failed: {}\n", command);
    std::exit(1);
  }
}

void report(const std::string& what, const plimbar::bench::Rounds& r, const std::string& tool,
            double goal) {
  plimbar::bench::print_ratio(what, "zipwell", tool, r, plimbar::bench::goal(goal));
}

// A line of /proc/<pid>/status in kiB ("VmRSS", "VmHWM"); 0 when absent.
long status_kib(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(key + ":")) return std::atol(line.c_str() + key.size() + 1);
  return 0;
}

// The host's side of one plugin process: listen, start, accept, read Hello.
class Host {
 public:
  explicit Host(const std::string& archive) {
    std::string name = fmt::format("zipwell-bench-{}-{}", ::getpid(), counter_++);
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener_, 1) != 0) {
      fail("listen");
    }
    const char* argv[] = {ZIPWELL_EXE, name.c_str(), archive.c_str(), nullptr};
    if (::posix_spawn(&pid_, ZIPWELL_EXE, nullptr, nullptr, const_cast<char**>(argv), environ) !=
        0) {
      fail("spawn");
    }
    pollfd pfd{listener_, POLLIN, 0};
    if (::poll(&pfd, 1, 60'000) != 1) fail("connect");
    conn_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    auto hello = pp::read_plugin_message(conn_);
    if (!hello || !std::holds_alternative<pp::WireMessage>(*hello)) fail("hello");
  }
  ~Host() {
    ::close(conn_);
    ::close(listener_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  pp::Reply request(pp::Op op) {
    if (!pp::write_message(conn_, pp::Request{++id_, std::move(op)})) fail("write");
    auto read = pp::read_plugin_message(conn_);
    if (!read || !std::holds_alternative<pp::WireMessage>(*read)) fail("read");
    auto& message = std::get<pp::WireMessage>(*read);
    if (!std::holds_alternative<pp::Response>(message)) fail("response");
    return std::get<pp::Response>(message).reply;
  }

  [[noreturn]] static void fail(const char* what) {
    fmt::print(stderr, "host: {} failed\n", what);
    std::exit(1);
  }
  pid_t pid() const { return pid_; }

 private:
  static inline int counter_ = 0;
  int listener_ = -1;
  int conn_ = -1;
  pid_t pid_ = -1;
  std::uint64_t id_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const long members = argc > 1 ? std::atol(argv[1]) : 1000000;
  const long mebibytes = argc > 2 ? std::atol(argv[2]) : 1024;
  std::string tmpl = (std::filesystem::temp_directory_path() / "zipwell-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  const std::string dir = tmpl;

  // A thousand members to a folder, each holding its number, written by python's zipfile.
  run(
      fmt::format("python3 -c \"import io, sys, zipfile\n"
                  "buf = io.BytesIO()\n"
                  "with zipfile.ZipFile(buf, 'w', zipfile.ZIP_DEFLATED) as z:\n"
                  "    for i in range(1, {1} + 1):\n"
                  "        z.writestr(zipfile.ZipInfo('d%d/file%d.txt' % (i // 1000, i), "
                  "(2024, 1, 1, 0, 0, 0)), b'%d\\\\n' % i)\n"
                  "open(sys.argv[1], 'wb').write(buf.getvalue())\n\" {0}/many.zip",
                  dir, members));
  {
    const std::string archive = dir + "/many.zip";
    const auto r =
        duel([&] { Host host(archive); }, [&] { run("unzip -l " + archive + " > /dev/null"); });
    report(fmt::format("open to Hello ({} members)", members), r, "unzip -l", 1.0);
    Host host(archive);
    const long rss = status_kib(host.pid(), "VmRSS");
    const long peak = status_kib(host.pid(), "VmHWM");
    fmt::print("{:<40} resident {:7.1f} MiB   peak {:7.1f} MiB   {:6.0f} bytes per member\n",
               fmt::format("index of {} members", members), rss / 1024.0, peak / 1024.0,
               rss * 1024.0 / static_cast<double>(members));
  }

  run(fmt::format(
      "mkdir -p {0}/big && head -c 48M /dev/urandom | base64 > {0}/chunk && "
      "for i in $(seq 1 {1}); do cat {0}/chunk; done | head -c {1}M > {0}/big/member.txt && "
      "rm {0}/chunk && cd {0}/big && zip -q -1 {0}/big.zip member.txt",
      dir, mebibytes));
  {
    const std::string archive = dir + "/big.zip";
    std::uint64_t total = 0;
    const auto r = duel(
        [&] {
          Host host(archive);
          auto opened = host.request(pp::op::OpenStream{"/member.txt"});
          std::uint64_t id = std::get<pp::reply::StreamId>(opened).id;
          total = 0;
          for (;;) {
            auto piece = host.request(pp::op::ReadStream{id});
            auto& data = std::get<pp::reply::Bytes>(piece).data;
            if (data.empty()) break;
            total += data.size();
          }
        },
        [&] { run("unzip -p " + archive + " member.txt > /dev/null"); });
    report(fmt::format("stream {} MiB member", total >> 20), r, "unzip -p", 1.0);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
