// Plugin start-up, serve loop and write-manifest mode.
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include <plimbar/utf8.hpp>

#include "plugin_protocol/runtime.hpp"

namespace plugin_protocol {
namespace {

// Text and newline go out in a single write, so lines from several processes sharing standard
// error are less likely to mix.
void report(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

// Appends the system's text for the error number unless the message already contains it.
std::string describe(const WireError& e) {
  std::string s = e.message;
  if (e.os_error != 0 && s.find(std::strerror(e.os_error)) == std::string::npos) {
    s += ": ";
    s += std::strerror(e.os_error);
  }
  return s;
}

std::string exe_path() {
  std::string buf(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  // readlink cuts off a long path without an error, so a completely filled buffer counts as
  // failure. Callers see an empty string.
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return {};
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

// Continues behind the inserted text, so a replacement that contains the token is not expanded
// again. The token must not be empty, because an empty one matches at every position.
std::string replace_all(std::string text, std::string_view token, std::string_view with) {
  std::size_t pos = 0;
  while ((pos = text.find(token, pos)) != std::string::npos) {
    text.replace(pos, token.size(), with);
    pos += with.size();
  }
  return text;
}

}  // namespace

// Connects to a socket in Linux's abstract namespace, where the name starts after a leading NUL
// byte and has no file. The caller owns the returned descriptor.
plimbar::expected<int, std::string> connect_host(std::string_view name) {
  sockaddr_un addr{};
  // One of the 108 bytes of sun_path goes to the leading NUL, which leaves 107 for the name.
  if (name.size() > sizeof(addr.sun_path) - 1)
    return plimbar::unexpected(std::string("socket name longer than 107 bytes"));
  if (name.find('\0') != std::string_view::npos)
    return plimbar::unexpected(std::string("socket name holds a NUL byte"));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return plimbar::unexpected(std::string(std::strerror(errno)));
  addr.sun_family = AF_UNIX;
  addr.sun_path[0] = '\0';
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  // An abstract name is delimited by the address length, not by a terminator. For "abc" this is 2
  // + 1 + 3 = 6; passing the full structure size would make the trailing zero bytes part of the
  // name.
  const auto len = static_cast<socklen_t>(sizeof(addr.sun_family) + 1 + name.size());
  int rc;
  do
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len);
  while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    // Kept because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return plimbar::unexpected(std::string(std::strerror(err)));
  }
  return fd;
}

// Handles one request at a time and writes its response before reading the next message. The end
// of the stream counts as success; a read or write error ends the loop. The descriptor stays open
// for the caller to close.
plimbar::expected<void, WireError> serve_connection(int fd, RequestHandler& handler) {
  for (;;) {
    auto got = read_plugin_message(fd);
    if (!got) return plimbar::unexpected(got.error());
    if (std::holds_alternative<EndOfStream>(*got)) return {};
    auto& message = std::get<WireMessage>(*got);
    auto* request = std::get_if<Request>(&message);
    if (request == nullptr) continue;  // host-sent Hello/Response/Progress: no answer
    const ProgressSink sink{fd, request->id};
    Reply reply = handler.handle(request->id, request->op, sink);
    // The error text is built from the list before the assignment replaces the reply that holds
    // it.
    if (auto* list = std::get_if<reply::Entries>(&reply);
        list && list->entries.size() > MAX_ENTRIES)
      reply = reply::Error{ErrorCode::Other,
                           "the folder holds " + std::to_string(list->entries.size()) +
                               " entries, more than the " + std::to_string(MAX_ENTRIES) +
                               " one listing can carry"};
    auto w = write_message(fd, Response{request->id, std::move(reply)});
    // A reply too large for one message (refused before any byte was sent) becomes an error
    // reply: the host would otherwise see a broken connection and start this plugin again.
    if (!w && w.error().kind == WireError::Kind::Framing)
      w = write_message(
          fd, Response{request->id,
                       reply::Error{ErrorCode::Other, "the reply is too large for one message: " +
                                                          w.error().message}});
    if (!w) return plimbar::unexpected(w.error());
  }
}

// Reads until the other side closes the descriptor, so the caller waits if the writer keeps it
// open. A read error ends the input like its end does, keeping what has arrived.
std::vector<std::string> read_lines(int fd) {
  std::string all;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    all.append(buf, static_cast<std::size_t>(n));
  }
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Blank lines are kept, as a line's position may matter: "a\n\nb" gives "a", "" and "b". A final
  // newline adds no extra line, so "a\n" gives only "a".
  while (start < all.size()) {
    auto nl = all.find('\n', start);
    if (nl == std::string::npos) nl = all.size();
    lines.emplace_back(all.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// Fills the version into each template and writes the result beside the executable, replacing an
// existing file. It stops at the first failure; files written before that stay.
int render_manifest(const std::vector<ManifestRecord>& records, std::string_view version,
                    std::string_view exe) {
  for (const auto& record : records) {
    auto fail = [&](std::string_view why) {
      report("error writing " + record.file_name + ": " + std::string(why));
      return EXIT_MANIFEST_FAILED;
    };
    if (record.template_text.find(VERSION_PLACEHOLDER) == std::string_view::npos)
      return fail("manifest template has no `version = \"" + std::string(VERSION_PLACEHOLDER) +
                  "\"` line");
    const std::string contents =
        replace_all(std::string(record.template_text), VERSION_PLACEHOLDER, version);
    const auto slash = exe.rfind('/');
    if (slash == std::string_view::npos) return fail("exe has no parent directory");
    // An executable directly under the root keeps the slash as its folder: "/plug" gives "/",
    // while "/opt/x/plug" gives "/opt/x".
    const std::string dir(exe.substr(0, slash == 0 ? 1 : slash));
    const std::string path = (dir == "/" ? dir : dir + "/") + record.file_name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return fail(std::strerror(errno));
    std::size_t done = 0;
    while (done < contents.size()) {
      // write may take only part of the data, so the loop goes on from the bytes already written.
      const ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const int err = errno;
        ::close(fd);
        return fail(std::strerror(err));
      }
      done += static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only on close, so success is announced after it.
    if (::close(fd) < 0) return fail(std::strerror(errno));
    report("wrote " + path);
  }
  return EXIT_OK;
}

// Does not return: both ways through end the process with the manifest exit code. Records without
// a file name are named after the executable.
void write_manifest(const std::vector<ManifestRecord>& records, std::string_view version) {
  const std::string exe = exe_path();
  const auto slash = exe.rfind('/');
  const std::string name = slash == std::string::npos ? exe : exe.substr(slash + 1);
  if (exe.empty() || name.empty()) {
    report("error writing manifest: cannot determine the executable name");
    std::_Exit(EXIT_MANIFEST_FAILED);
  }
  // Only the last extension is removed, and a leading dot does not start one: "a.b.so" gives
  // "a.b", and ".plug" stays whole.
  const auto dot = name.rfind('.');
  const std::string stem =
      plimbar::utf8_lossy(dot == std::string::npos || dot == 0 ? name : name.substr(0, dot),
                          plimbar::Utf8Replace::Byte);
  std::vector<ManifestRecord> named = records;
  for (auto& r : named)
    if (r.file_name.empty()) r.file_name = stem + ".toml";
  // _Exit does not flush the C streams, so this has to come first.
  std::fflush(nullptr);
  std::_Exit(render_manifest(named, version, exe));
}

PluginProgram archive_program(std::string hello_id, std::string usage,
                              std::vector<ManifestRecord> manifests, OpenArchive open_archive) {
  PluginProgram program;
  program.hello_id = std::move(hello_id);
  program.usage = std::move(usage);
  program.manifests = std::move(manifests);
  program.kind = PluginKind::Archive;
  program.open = [open_archive = std::move(open_archive)](PluginArguments& args)
      -> plimbar::expected<std::unique_ptr<RequestHandler>, std::string> {
    // run_plugin refuses to start an archive plugin without its path, so the first value is
    // present here.
    return open_archive(args.values.at(0));
  };
  return program;
}

// Runs the whole life of a plugin process: without arguments it writes the manifests, otherwise
// argv[1] names the host's socket and the rest are values. The order is to check the arguments,
// connect, read secrets, open, send Hello and then serve until the host closes the connection.
int run_plugin(int argc, char** argv, const PluginProgram& program) {
  // A host that goes away mid-write must give an error, not kill us silently.
  std::signal(SIGPIPE, SIG_IGN);
  if (argc <= 1) write_manifest(program.manifests, program.version);
  const std::size_t needed = program.kind == PluginKind::Archive   ? 1
                             : program.kind == PluginKind::Network ? program.min_values
                                                                   : 0;
  // write_manifest has ended the process when argc is 1 or less, so the subtraction cannot go
  // negative.
  const auto given = static_cast<std::size_t>(argc - 2);
  if (given < needed) {
    report(program.usage);
    return EXIT_FAILURE_REPORT;
  }
  // The program name, the socket name and a connection value are text. An archive path is
  // a local path of raw bytes: refusing one that is not UTF-8 would make such an archive
  // impossible to open, so it goes to the opening step unchanged.
  const int checked = program.kind == PluginKind::Archive ? 2 : 3;
  for (int i = 0; i < argc && i < checked; ++i)
    if (!plimbar::is_valid_utf8(argv[i])) {
      report("argument " + std::to_string(i) + " is not valid UTF-8");
      return EXIT_FAILURE_REPORT;
    }
  PluginArguments args;
  // Only the first value is passed on; further arguments of an archive plugin are ignored.
  if (program.kind == PluginKind::Archive) args.values.emplace_back(argv[2]);
  if (program.kind == PluginKind::Network)
    for (int i = 2; i < argc; ++i)
      args.values.emplace_back(argv[i]);

  auto fd = connect_host(argv[1]);
  if (!fd) {
    report("connect to host: " + fd.error());
    return EXIT_FAILURE_REPORT;
  }
  // Blocks until standard input is closed, so the host has to close it before a network plugin can
  // go on. Other kinds do not read it.
  if (program.kind == PluginKind::Network) args.secrets = read_lines(STDIN_FILENO);

  int status = EXIT_OK;
  try {
    // Opening comes before Hello, so a plugin that cannot open its archive or connection closes
    // the socket without having announced itself; the reason goes to standard error.
    auto handler = program.open(args);
    if (!handler) {
      report("open: " + handler.error());
      ::close(*fd);
      return EXIT_FAILURE_REPORT;
    }
    (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
    plimbar::expected<void, WireError> served =
        write_message(*fd, Hello{PROTOCOL_VERSION, program.hello_id});
    if (served) served = serve_connection(*fd, **handler);
    // The handler is destroyed inside the try block and before the socket closes, so the host sees
    // the connection end only after the handler's cleanup.
    handler->reset();
    ::close(*fd);
    if (!served) {
      report("serve: " + describe(served.error()));
      status = EXIT_FAILURE_REPORT;
    }
  } catch (const std::exception& e) {
    report(std::string("plugin failed: ") + e.what());
    return EXIT_FAILURE_REPORT;
  } catch (...) {
    report("plugin failed");
    return EXIT_FAILURE_REPORT;
  }
  return status;
}

}  // namespace plugin_protocol
