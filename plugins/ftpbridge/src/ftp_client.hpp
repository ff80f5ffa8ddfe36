#pragma once
// A plain-FTP control connection with passive data connections. Every wait is bounded by a
// time-out, and data connections always go to the control connection's peer address: a
// server can name a port, never another host.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ftpbridge {

struct Reply {
  int code = 0;
  std::string text;  // every line of the reply, joined with "\n"
};

// A failure with the reply code that caused it (0 for socket and protocol failures).
struct FtpError {
  int code = 0;
  std::string text;
};

struct ClientTimeouts {
  std::chrono::milliseconds connect{10'000};
  std::chrono::milliseconds io{60'000};
};

class DataConnection {
 public:
  DataConnection() = default;
  explicit DataConnection(int fd) : fd_(fd) {}
  DataConnection(DataConnection&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  DataConnection& operator=(DataConnection&& o) noexcept;
  ~DataConnection() { close(); }
  int fd() const { return fd_; }
  void close();

 private:
  int fd_ = -1;
};

class FtpClient {
 public:
  ~FtpClient();
  // Connects, reads the 220 greeting. The error text says which step failed.
  static std::optional<FtpError> open(const std::string& host, std::uint16_t port,
                                      ClientTimeouts timeouts, FtpClient& out);
  FtpClient() = default;
  FtpClient(const FtpClient&) = delete;
  FtpClient& operator=(const FtpClient&) = delete;

  // Sends a command and reads its reply.
  std::optional<Reply> command(const std::string& line, FtpError& error);
  // Sends a command and requires one of the given reply codes.
  std::optional<FtpError> expect(const std::string& line, std::initializer_list<int> codes,
                                 Reply* reply = nullptr);
  // Reads the next reply (for the closing reply of a transfer).
  std::optional<Reply> read_reply(FtpError& error);

  // Opens a passive data connection (EPSV, else PASV), sends `line` and waits for its
  // preliminary 125/150 reply.
  std::optional<FtpError> start_transfer(const std::string& line, DataConnection& data);
  // After the data connection is closed: the closing 226/250 reply.
  std::optional<FtpError> finish_transfer();

  // Whether FEAT listed the feature (upper case, e.g. "MLSD").
  bool has_feature(const std::string& name) const;
  void load_features();

  bool connected() const { return fd_ >= 0; }
  ClientTimeouts timeouts() const { return timeouts_; }

 private:
  std::optional<FtpError> send_line(const std::string& line);
  std::optional<std::string> read_line(FtpError& error);
  std::optional<FtpError> connect_data(std::uint16_t port, DataConnection& data);

  int fd_ = -1;
  ClientTimeouts timeouts_;
  std::string buffer_;
  std::vector<std::string> features_;
  bool epsv_refused_ = false;
};

// Connects to `host`:`port` (any address the resolver gives, in order) within `timeout`,
// with send and receive time-outs of `io` on the socket. Returns the descriptor.
int connect_tcp(const std::string& host, std::uint16_t port, ClientTimeouts timeouts,
                std::string& error);

// The bytes of a full read from a data connection, bounded by `limit` (stops after it).
std::optional<FtpError> read_all(int fd, std::vector<std::uint8_t>& out, std::uint64_t limit);

// Reads a data connection to its end, handing over each piece as it arrives; stops early once
// `take` returns false. Nothing is held here between pieces.
std::optional<FtpError> read_pieces(int fd,
                                    const std::function<bool(std::span<const std::uint8_t>)>& take);

}  // namespace ftpbridge
