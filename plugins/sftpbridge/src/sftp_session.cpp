/*
 * Opens and keeps one authenticated SFTP connection. connect() returns the open channel or runs
 * attempt(), which resolves the host, connects the socket, does the SSH handshake, checks the host
 * key, logs in and opens SFTP, in that order. If a step fails, its message is remembered and
 * drop() releases whatever had been set up. The host key check reads the user's known-hosts file,
 * refuses a key that differs and appends a line for a host it has not seen. The socket, the SSH
 * session and the SFTP channel depend on one another and are released in reverse order.
 */
#include "sftp_session.hpp"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <sstream>

#include "plugin_protocol/network_handler.hpp"

namespace sftpbridge {
namespace {

// Non-blocking connect bounded by `timeout`; the socket is blocking again on success.
int connect_with_timeout(const addrinfo* ai, std::chrono::milliseconds timeout, int& err) {
  // Returns the connected descriptor, or -1 with the reason in err. The socket starts non-blocking
  // because a blocking connect would wait as long as the system likes, not as long as timeout
  // says.
  int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
  if (fd < 0) {
    err = errno;
    return -1;
  }
  // A connect that succeeds at once skips the wait; EINPROGRESS is the normal answer for one still
  // under way.
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) {
      err = errno;
      close(fd);
      return -1;
    }
    pollfd p{fd, POLLOUT, 0};
    int r;
    do
      r = poll(&p, 1, static_cast<int>(timeout.count()));
    while (r < 0 && errno == EINTR);
    if (r == 0) {
      err = ETIMEDOUT;
      close(fd);
      return -1;
    }
    // poll also wakes up when the connection was refused, so readiness alone proves nothing.
    // SO_ERROR holds the real outcome, with 0 for success.
    socklen_t len = sizeof err;
    err = 0;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      close(fd);
      return -1;
    }
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// Used in the message about a differing key. The names are the ones the known-hosts file uses, so
// the user can find the line.
const char* key_type_name(int type) {
  switch (type) {
    case LIBSSH2_HOSTKEY_TYPE_RSA:
      return "ssh-rsa";
    case LIBSSH2_HOSTKEY_TYPE_DSS:
      return "ssh-dss";
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_256:
      return "ecdsa-sha2-nistp256";
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_384:
      return "ecdsa-sha2-nistp384";
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_521:
      return "ecdsa-sha2-nistp521";
    case LIBSSH2_HOSTKEY_TYPE_ED25519:
      return "ssh-ed25519";
    default:
      return "unknown";
  }
}

// Maps the key type reported by the handshake to the bits the known-hosts functions expect; the
// two sets of constants are numbered differently.
int known_host_key_bits(int type) {
  switch (type) {
    case LIBSSH2_HOSTKEY_TYPE_RSA:
      return LIBSSH2_KNOWNHOST_KEY_SSHRSA;
    case LIBSSH2_HOSTKEY_TYPE_DSS:
      return LIBSSH2_KNOWNHOST_KEY_SSHDSS;
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_256:
      return LIBSSH2_KNOWNHOST_KEY_ECDSA_256;
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_384:
      return LIBSSH2_KNOWNHOST_KEY_ECDSA_384;
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_521:
      return LIBSSH2_KNOWNHOST_KEY_ECDSA_521;
    case LIBSSH2_HOSTKEY_TYPE_ED25519:
      return LIBSSH2_KNOWNHOST_KEY_ED25519;
    default:
      return LIBSSH2_KNOWNHOST_KEY_UNKNOWN;
  }
}

// "SHA256:<base64 without padding>", as OpenSSH prints host key fingerprints.
std::string fingerprint(LIBSSH2_SESSION* s) {
  // A SHA-256 hash has 32 bytes, which give 44 Base64 characters ending in one '='. That and the
  // closing NUL fit in out, and 43 characters remain after the padding is removed.
  const char* hash = libssh2_hostkey_hash(s, LIBSSH2_HOSTKEY_HASH_SHA256);
  if (!hash) return "SHA256:?";
  unsigned char out[64];
  int n = EVP_EncodeBlock(out, reinterpret_cast<const unsigned char*>(hash), 32);
  std::string b64(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
  while (!b64.empty() && b64.back() == '=')
    b64.pop_back();
  return "SHA256:" + b64;
}

// "hosts keytype base64 [comment]" with a key type we know. Marker lines (@revoked,
// @cert-authority) are refused: a revocation we cannot honour must not be skipped.
bool plausible_known_host_line(const std::string& line) {
  std::istringstream in(line);
  std::string hosts, type, key;
  // Fails when fewer than three fields are present. In "@revoked host1 ssh-rsa ..." the first
  // field is "@revoked", so the line is refused by its first character; "host1 ssh-ed25519 ..."
  // goes on to the type check.
  if (!(in >> hosts >> type >> key) || hosts.empty() || hosts[0] == '@') return false;
  static const std::set<std::string> types = {"ssh-rsa",
                                              "ssh-dss",
                                              "ssh-ed25519",
                                              "ecdsa-sha2-nistp256",
                                              "ecdsa-sha2-nistp384",
                                              "ecdsa-sha2-nistp521"};
  if (!types.contains(type)) return false;
  // Checks only which characters occur, not whether they decode to a key; libssh2 parses the line
  // afterwards.
  return key.find_first_not_of(
             "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") ==
         std::string::npos;
}

}  // namespace

Settings parse_arguments(const std::vector<std::string>& values, const std::string& password) {
  return plugin_protocol::connection_settings<Settings>(values, password);
}

// An unset or empty HOME falls back to the home folder in the user database.
std::string known_hosts_path() {
  std::string home;
  if (const char* h = std::getenv("HOME"); h && *h) {
    home = h;
  } else if (struct passwd* pw = getpwuid(getuid())) {
    home = pw->pw_dir;
  }
  return home + "/.ssh/known_hosts";
}

SftpSession::SftpSession(Settings settings, Timeouts timeouts)
    : settings_(std::move(settings)), timeouts_(timeouts) {}

SftpSession::~SftpSession() {
  drop();
}

// Works on a connection at any stage, since every part is checked before it is released. Resetting
// the fields makes a second call harmless: after a failed connect() the destructor calls this
// again.
void SftpSession::drop() {
  if (sftp_) libssh2_sftp_shutdown(sftp_);
  if (session_) {
    libssh2_session_disconnect(session_, "closing");
    libssh2_session_free(session_);
  }
  if (sock_ >= 0) close(sock_);
  sftp_ = nullptr;
  session_ = nullptr;
  sock_ = -1;
}

// Copies the text, because the pointer refers to memory of the session and is no longer valid once
// drop() has freed it.
std::string SftpSession::last_error() const {
  char* msg = nullptr;
  int len = 0;
  if (!session_ || libssh2_session_last_error(session_, &msg, &len, 0) == 0 || !msg)
    return "no other error listed";
  return std::string(msg, static_cast<std::size_t>(len));
}

std::variant<LIBSSH2_SFTP*, std::string> SftpSession::connect() {
  if (sftp_) return sftp_;
  // A failure is final for this object: later calls return the same text without contacting the
  // server, so a rejected password is not sent again.
  if (remembered_) return *remembered_;
  // The message is complete before drop() runs, which matters because its text comes from the
  // session that drop() frees.
  if (auto failure = attempt()) {
    drop();
    remembered_ = *failure;
    return *failure;
  }
  return sftp_;
}

// Returns nothing on success and the failure text otherwise. It may return halfway with the socket
// and session still set; connect() cleans them up.
std::optional<std::string> SftpSession::attempt() {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const std::string port = std::to_string(settings_.port);
  // No address family is set in hints, so the list may hold both IPv4 and IPv6 addresses.
  if (getaddrinfo(settings_.host.c_str(), port.c_str(), &hints, &list) != 0 || !list)
    return std::string("connect: could not resolve to any addresses");
  int err = 0;
  // Tries the addresses in turn until one connects. The timeout applies to each of them, and if
  // all fail, the message names the error of the last one.
  for (addrinfo* ai = list; ai && sock_ < 0; ai = ai->ai_next)
    sock_ = connect_with_timeout(ai, timeouts_.connect, err);
  freeaddrinfo(list);
  if (sock_ < 0) return "connect: " + std::string(std::strerror(err));
  // Read requests are small packets sent while earlier answers are still arriving: held back
  // until the peer acknowledges what is in flight, each would wait out a delayed ACK.
  const int on = 1;
  (void)::setsockopt(sock_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

  // The library's global setup must run once per process, even when several sessions connect at
  // the same time.
  static std::once_flag init;
  std::call_once(init, [] { libssh2_init(0); });
  session_ = libssh2_session_init_ex(nullptr, nullptr, nullptr, nullptr);
  if (!session_) return std::string("session: no other error listed");
  libssh2_session_set_blocking(session_, 1);
  // Every blocking call is bounded, so a server that stops answering cannot hang the plugin.
  libssh2_session_set_timeout(session_, static_cast<long>(timeouts_.session.count()));
  if (libssh2_session_handshake(session_, sock_) != 0) return "handshake: " + last_error();
  // Must come before the login: the password is sent only to a server whose key has passed this
  // check.
  if (auto refused = check_host_key()) {
    // Also on standard error, which the host logs: a refused key is worth a record of its own.
    std::fprintf(stderr, "refusing the server: %s\n", refused->c_str());
    return refused;
  }
  if (settings_.user.find('\0') != std::string::npos ||
      settings_.password.find('\0') != std::string::npos)
    return std::string("auth: user name or password holds a NUL character");
  if (libssh2_userauth_password_ex(session_, settings_.user.data(),
                                   static_cast<unsigned>(settings_.user.size()),
                                   settings_.password.data(),
                                   static_cast<unsigned>(settings_.password.size()), nullptr) != 0)
    return "auth: " + last_error();
  if (!libssh2_userauth_authenticated(session_)) return std::string("authentication failed");
  // Set only after every other step has succeeded, so connect() can take a non-null sftp_ as the
  // sign of a usable connection.
  sftp_ = libssh2_sftp_init(session_);
  if (!sftp_) return "open sftp: " + last_error();
  return std::nullopt;
}

// Returns nothing when the connection may go on and the reason when it must be refused. A known
// key passes, a differing one is refused, and a host without an entry passes and is recorded for
// the next time.
std::optional<std::string> SftpSession::check_host_key() {
  std::size_t key_len = 0;
  int key_type = 0;
  const char* key = libssh2_session_hostkey(session_, &key_len, &key_type);
  if (!key) return "host key: " + last_error();
  const std::string path = known_hosts_path();
  const std::string fp = fingerprint(session_);

  LIBSSH2_KNOWNHOSTS* hosts = libssh2_knownhost_init(session_);
  if (!hosts) return std::string("host key: cannot hold the known hosts");
  // Frees the list on each of the many returns below.
  struct Free {
    LIBSSH2_KNOWNHOSTS* h;
    ~Free() { libssh2_knownhost_free(h); }
  } free_hosts{hosts};

  // Every line must parse: a line we could not read might hold the key that differs, or a
  // revocation, so a file we cannot read in full fails closed.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A missing file is not an error. It counts as an empty one, so the host is then treated as new.
  if (fd < 0 && errno != ENOENT)
    return "host key: cannot read the known-hosts file " + path + ": " + std::strerror(errno);
  if (fd >= 0) {
    std::string content;
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // Saved first, because close() may change errno.
        int e = errno;
        close(fd);
        return "host key: cannot read the known-hosts file " + path + ": " + std::strerror(e);
      }
      content.append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
    std::size_t line_no = 0;
    // Splits the content into lines, also when the last one has no line break. For "a\nb" the
    // first line ends at 1 and the next starts at 2; there no break is found, so end becomes 3, at
    // becomes 4 and the loop stops.
    for (std::size_t at = 0; at < content.size();) {
      std::size_t end = content.find('\n', at);
      if (end == std::string::npos) end = content.size();
      std::string line = content.substr(at, end - at);
      at = end + 1;
      // Counted before blank and comment lines are skipped, so the number in the error message
      // matches the one an editor shows.
      ++line_no;
      auto first = line.find_first_not_of(" \t\r");
      if (first == std::string::npos || line[first] == '#') continue;
      if (!plausible_known_host_line(line) ||
          libssh2_knownhost_readline(hosts, line.data(), line.size(),
                                     LIBSSH2_KNOWNHOST_FILE_OPENSSH) != 0)
        return "host key: cannot parse line " + std::to_string(line_no) +
               " of the known-hosts file " + path + "; refusing to connect";
    }
  }

  // Describes what is passed in: a plain host name, raw key bytes rather than Base64, and the type
  // of the key. The same mask serves the lookup and the new entry.
  const int type_mask =
      LIBSSH2_KNOWNHOST_TYPE_PLAIN | LIBSSH2_KNOWNHOST_KEYENC_RAW | known_host_key_bits(key_type);
  libssh2_knownhost* found = nullptr;
  int check = libssh2_knownhost_checkp(hosts, settings_.host.c_str(), settings_.port, key, key_len,
                                       type_mask, &found);
  if (check == LIBSSH2_KNOWNHOST_CHECK_MATCH) return std::nullopt;
  // Only "not found" leads on to recording. A mismatch and a failed lookup both refuse the server.
  if (check != LIBSSH2_KNOWNHOST_CHECK_NOTFOUND)
    return "host key for " + settings_.host + " port " + std::to_string(settings_.port) +
           " differs from the one in " + path + "; the server offered " + key_type_name(key_type) +
           " " + fp + ". Remove the old line from that file only if you know why the key changed.";

  // A new host: append exactly one line; the file is never rewritten.
  const std::string host_field = settings_.port == 22
                                     ? settings_.host
                                     : "[" + settings_.host + "]:" + std::to_string(settings_.port);
  libssh2_knownhost* added = nullptr;
  // Adds the key to the list in memory only, so that libssh2 can format the entry as a line below.
  if (libssh2_knownhost_addc(hosts, host_field.c_str(), nullptr, key, key_len, nullptr, 0,
                             type_mask, &added) != 0)
    return std::nullopt;  // not recorded; the connection still goes on
  std::vector<char> line(8192);
  std::size_t line_len = 0;
  if (libssh2_knownhost_writeline(hosts, added, line.data(), line.size(), &line_len,
                                  LIBSSH2_KNOWNHOST_FILE_OPENSSH) != 0)
    return std::nullopt;
  // The path ends in "/.ssh/known_hosts", so a slash is always found and dir is the .ssh folder.
  const std::string dir = path.substr(0, path.rfind('/'));
  // The result is ignored because the folder usually exists. If it cannot be created, the open
  // below fails and the host just goes unrecorded.
  mkdir(dir.c_str(), 0700);
  // O_APPEND puts the text at the end even if another process has added lines meanwhile.
  // O_NOFOLLOW makes the open fail when the file itself is a symbolic link, in which case nothing
  // is recorded.
  fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    // Keep the new line separate from a last line that has no line break.
    struct stat now {};
    // Starts as a line break, so an empty file, or one whose last byte cannot be read, gets no
    // extra break in front of the new line.
    char last = '\n';
    if (fstat(fd, &now) == 0 && now.st_size > 0) {
      // A second descriptor is needed, since fd is open for writing only.
      int rd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (rd >= 0 && pread(rd, &last, 1, now.st_size - 1) != 1) last = '\n';
      if (rd >= 0) close(rd);
    }
    // The separating break and the entry form one string, so they go out in a single append and
    // not as two that another writer could come between.
    std::string text = (last == '\n' ? "" : "\n") + std::string(line.data(), line_len);
    (void)!::write(fd, text.data(), text.size());
    close(fd);
  }
  return std::nullopt;
}

}  // namespace sftpbridge
