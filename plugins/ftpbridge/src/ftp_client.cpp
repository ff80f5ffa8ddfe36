/*
 * Speaks the client side of FTP over blocking sockets with time-outs. A command goes out as one
 * line, and its reply is built from lines cut out of buffer_, which keeps bytes received beyond
 * the current line. A transfer has a fixed order: start_transfer, moving the bytes, closing the
 * data socket, then finish_transfer or read_reply. Without that last step the next command would
 * take the closing reply for its own answer.
 */
#include "ftp_client.hpp"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace ftpbridge {
namespace {

// Splits milliseconds for a timeval: 1500 ms becomes 1 s and 500000 microseconds. The limit holds
// for a single send or recv, not for a whole transfer.
void set_io_timeouts(int fd, std::chrono::milliseconds io) {
  timeval tv{static_cast<time_t>(io.count() / 1000),
             static_cast<suseconds_t>((io.count() % 1000) * 1000)};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Connects in non-blocking mode so that poll can bound the wait, then returns a blocking socket
// the caller owns. On failure the socket is closed and err holds the errno value.
int connect_addr(const sockaddr* addr, socklen_t len, int family, ClientTimeouts t, int& err) {
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    err = errno;
    return -1;
  }
  if (::connect(fd, addr, len) != 0) {
    if (errno != EINPROGRESS) {
      err = errno;
      ::close(fd);
      return -1;
    }
    pollfd p{fd, POLLOUT, 0};
    int r;
    do
      r = poll(&p, 1, static_cast<int>(t.connect.count()));
    while (r < 0 && errno == EINTR);
    socklen_t l = sizeof err;
    err = 0;
    if (r == 0) {
      err = ETIMEDOUT;
    } else {
      // POLLOUT also wakes for a failed attempt; the socket's own error tells the two apart.
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &l);
    }
    if (err != 0) {
      ::close(fd);
      return -1;
    }
  }
  // The socket time-outs need a blocking socket: a non-blocking recv would give EAGAIN at once,
  // which io_text reports as a time-out.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  set_io_timeouts(fd, t.io);
  return fd;
}

std::string io_text(int e) {
  return e == EAGAIN || e == EWOULDBLOCK ? "timed out waiting for the server" : std::strerror(e);
}

}  // namespace

// The connect limit applies to each resolved address separately. When none connects, the error
// text is that of the last one tried.
int connect_tcp(const std::string& host, std::uint16_t port, ClientTimeouts timeouts,
                std::string& error) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list) != 0 || !list) {
    error = "could not resolve to any addresses";
    return -1;
  }
  int err = 0, fd = -1;
  for (addrinfo* ai = list; ai && fd < 0; ai = ai->ai_next)
    fd = connect_addr(ai->ai_addr, ai->ai_addrlen, ai->ai_family, timeouts, err);
  freeaddrinfo(list);
  if (fd < 0) error = std::strerror(err);
  return fd;
}

// Closes the descriptor held so far and empties the source, so the two destructors never close the
// same one.
DataConnection& DataConnection::operator=(DataConnection&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void DataConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

FtpClient::~FtpClient() {
  if (fd_ >= 0) ::close(fd_);
}

// Expects a fresh client, since fd_ is simply overwritten. After a bad greeting the socket stays
// in out, whose destructor closes it.
std::optional<FtpError> FtpClient::open(const std::string& host, std::uint16_t port,
                                        ClientTimeouts timeouts, FtpClient& out) {
  std::string error;
  int fd = connect_tcp(host, port, timeouts, error);
  if (fd < 0) return FtpError{0, error};
  out.fd_ = fd;
  out.timeouts_ = timeouts;
  FtpError e;
  auto greeting = out.read_reply(e);
  if (!greeting) return e;
  if (greeting->code != 220) return FtpError{greeting->code, greeting->text};
  return std::nullopt;
}

std::optional<FtpError> FtpClient::send_line(const std::string& line) {
  // A line break inside the text would end the command early and turn the rest into another
  // command.
  if (line.find_first_of("\r\n") != std::string::npos)
    return FtpError{0, "a name with a line break cannot be sent to an FTP server"};
  std::string data = line + "\r\n";
  std::size_t done = 0;
  while (done < data.size()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL makes a closed peer an
    // error instead of a SIGPIPE.
    ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return FtpError{0, "send: " + io_text(errno)};
    done += static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

std::optional<std::string> FtpClient::read_line(FtpError& error) {
  for (;;) {
    // One recv can bring several lines; erasing just the returned one keeps the others for the
    // next call.
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    // Reached only while no line feed is buffered, so an endless line cannot grow buffer_ by more
    // than one 4096-byte piece past this bound.
    if (buffer_.size() > 65536) {
      error = {0, "reply line too long"};
      return std::nullopt;
    }
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = {0, "receive: " + io_text(errno)};
      return std::nullopt;
    }
    if (n == 0) {
      error = {0, "the server closed the connection"};
      return std::nullopt;
    }
    buffer_.append(buf, static_cast<std::size_t>(n));
  }
}

// The lines "211-Features", " MLSD" and "211 End" form one reply: code_of gives -1 for the second,
// which never equals a valid code, and the third ends it.
std::optional<Reply> FtpClient::read_reply(FtpError& error) {
  auto first = read_line(error);
  if (!first) return std::nullopt;
  auto code_of = [](const std::string& l) {
    if (l.size() < 3 || !std::isdigit(static_cast<unsigned char>(l[0])) ||
        !std::isdigit(static_cast<unsigned char>(l[1])) ||
        !std::isdigit(static_cast<unsigned char>(l[2])))
      return -1;
    return std::stoi(l.substr(0, 3));
  };
  Reply r;
  r.code = code_of(*first);
  if (r.code < 0) {
    error = {0, "malformed reply: " + *first};
    return std::nullopt;
  }
  r.text = *first;
  if (first->size() > 3 && (*first)[3] == '-') {
    // Multi-line: until a line with the same code followed by a space.
    for (int lines = 0;; ++lines) {
      auto next = read_line(error);
      if (!next) return std::nullopt;
      r.text += "\n" + *next;
      if (code_of(*next) == r.code && (next->size() == 3 || (*next)[3] == ' ')) break;
      if (lines > 10000) {
        error = {0, "reply too long"};
        return std::nullopt;
      }
    }
  }
  return r;
}

std::optional<Reply> FtpClient::command(const std::string& line, FtpError& error) {
  if (auto e = send_line(line)) {
    error = *e;
    return std::nullopt;
  }
  return read_reply(error);
}

// The reply is copied out before its code is checked, so the caller also gets an unexpected one.
std::optional<FtpError> FtpClient::expect(const std::string& line, std::initializer_list<int> codes,
                                          Reply* out) {
  FtpError e;
  auto r = command(line, e);
  if (!r) return e;
  if (out) *out = *r;
  for (int c : codes)
    if (r->code == c) return std::nullopt;
  return FtpError{r->code, r->text};
}

// A failed or refused FEAT leaves the list empty, so has_feature answers false and listings use
// LIST.
void FtpClient::load_features() {
  FtpError e;
  auto r = command("FEAT", e);
  if (!r || r->code != 211) return;
  std::size_t at = 0;
  while (at < r->text.size()) {
    auto nl = r->text.find('\n', at);
    std::string line = r->text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    at = nl == std::string::npos ? r->text.size() : nl + 1;
    // Feature lines are indented, unlike the first and last line. " MLST size*;" is stored as
    // "MLST".
    if (line.size() > 1 && line[0] == ' ') {
      std::string f = line.substr(1);
      if (auto sp = f.find(' '); sp != std::string::npos) f.resize(sp);
      for (auto& c : f)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      features_.push_back(f);
    }
  }
}

bool FtpClient::has_feature(const std::string& name) const {
  for (auto& f : features_)
    if (f == name) return true;
  return false;
}

std::optional<FtpError> FtpClient::connect_data(std::uint16_t port, DataConnection& data) {
  // Always the control connection's peer: the reply's address is never used.
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  if (getpeername(fd_, reinterpret_cast<sockaddr*>(&peer), &len) != 0)
    return FtpError{0, "getpeername: " + std::string(std::strerror(errno))};
  if (peer.ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&peer)->sin_port = htons(port);
  } else if (peer.ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(&peer)->sin6_port = htons(port);
  } else {
    return FtpError{0, "unsupported address family"};
  }
  int err = 0;
  int fd = connect_addr(reinterpret_cast<sockaddr*>(&peer), len, peer.ss_family, timeouts_, err);
  if (fd < 0) return FtpError{0, "data connection: " + std::string(std::strerror(err))};
  data = DataConnection(fd);
  return std::nullopt;
}

// The command is sent once the data socket is connected. If the server then refuses it, data is
// closed here; if no reply comes, data stays open for its owner to close.
std::optional<FtpError> FtpClient::start_transfer(const std::string& line, DataConnection& data) {
  std::optional<std::uint16_t> port;
  FtpError e;
  if (!epsv_refused_) {
    auto r = command("EPSV", e);
    if (!r) return e;
    if (r->code == 229) {
      // "229 Entering Extended Passive Mode (|||port|)"
      auto open = r->text.find('(');
      auto close = r->text.find(')', open == std::string::npos ? 0 : open);
      // At least four characters must stand between the brackets, so inner[0] to inner[2] exist.
      // For "|||6446|" d is '|', p1 is 7 and the digits at 3 to 6 give 6446.
      if (open != std::string::npos && close != std::string::npos && close > open + 4) {
        std::string inner = r->text.substr(open + 1, close - open - 1);
        char d = inner[0];
        auto p1 = inner.find(d, 3);
        if (inner.size() > 4 && inner[1] == d && inner[2] == d && p1 != std::string::npos) {
          unsigned v = 0;
          bool okp = p1 > 3;
          for (std::size_t i = 3; i < p1; ++i) {
            if (!std::isdigit(static_cast<unsigned char>(inner[i])))
              okp = false;
            else
              v = v * 10 + static_cast<unsigned>(inner[i] - '0');
            // okp stays false once cleared, so a long run of digits that wraps v cannot pass as a
            // port.
            if (v > 65535) okp = false;
          }
          if (okp && v > 0) port = static_cast<std::uint16_t>(v);
        }
      }
      if (!port) return FtpError{0, "malformed EPSV reply: " + r->text};
    } else {
      // Remembered for this connection: later transfers go straight to PASV. A 229 reply that
      // cannot be parsed is an error instead and does not fall back.
      epsv_refused_ = true;
    }
  }
  if (!port) {
    auto r = command("PASV", e);
    if (!r) return e;
    if (r->code != 227) return FtpError{r->code, r->text};
    // "227 Entering Passive Mode (h1,h2,h3,h4,p1,p2)": only the port is taken.
    std::vector<unsigned> nums;
    unsigned cur = 0;
    bool in = false;
    for (char c : r->text.substr(4)) {
      if (std::isdigit(static_cast<unsigned char>(c))) {
        cur = cur * 10 + static_cast<unsigned>(c - '0');
        in = true;
        if (cur > 255) return FtpError{0, "malformed PASV reply: " + r->text};
      } else if (in) {
        nums.push_back(cur);
        cur = 0;
        in = false;
      }
    }
    if (in) nums.push_back(cur);
    if (nums.size() < 6) return FtpError{0, "malformed PASV reply: " + r->text};
    // "(10,0,0,5,19,137)" gives 19 * 256 + 137 = 5001. The 255 bound on each number keeps the
    // result within 16 bits.
    port = static_cast<std::uint16_t>(nums[4] * 256 + nums[5]);
  }
  if (auto ce = connect_data(*port, data)) return ce;
  auto r = command(line, e);
  if (!r) return e;
  if (r->code != 125 && r->code != 150) {
    data.close();
    return FtpError{r->code, r->text};
  }
  return std::nullopt;
}

// For an upload the end of the data stream marks the end of the file, so with the data socket
// still open this would wait for a reply that does not come.
std::optional<FtpError> FtpClient::finish_transfer() {
  FtpError e;
  auto r = read_reply(e);
  if (!r) return e;
  if (r->code != 226 && r->code != 250) return FtpError{r->code, r->text};
  return std::nullopt;
}

// Appends to out and can pass limit by up to one buffer: with a limit of 100, a first piece of
// 4096 bytes is kept whole. Callers detect this by comparing out.size() with the limit.
std::optional<FtpError> read_all(int fd, std::vector<std::uint8_t>& out, std::uint64_t limit) {
  std::uint8_t buf[65536];
  while (out.size() <= limit) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return FtpError{0, "data connection: " + io_text(errno)};
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return std::nullopt;
}

std::optional<FtpError> read_pieces(
    int fd, const std::function<bool(std::span<const std::uint8_t>)>& take) {
  std::uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return FtpError{0, "data connection: " + io_text(errno)};
    // The end of the stream and a refusal by take return the same, so the caller must keep track
    // of which it was. The span points into buf, which the next recv overwrites.
    if (n == 0 || !take(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n))))
      return std::nullopt;
  }
}

}  // namespace ftpbridge
