#pragma once
// The one SSH session of an sftpbridge process: made on first need, checked against the
// user's known-hosts file before any password leaves the machine, and kept for the life of
// the process. The first failure is remembered and answered without new network traffic.
#include <libssh2.h>
#include <libssh2_sftp.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace sftpbridge {

struct Settings {
  std::string host;
  std::uint16_t port = 22;
  std::string user;
  std::string password;
};

// Connection values as the host passes them: host, port, user, password (unused). A port that
// is not an unsigned 16-bit decimal (an optional "+" allowed) gives 22.
Settings parse_arguments(const std::vector<std::string>& values, const std::string& password);

// Time-outs of the connection: the TCP connect, and each blocking libssh2 call.
struct Timeouts {
  std::chrono::milliseconds connect{10'000};
  std::chrono::milliseconds session{60'000};
};

class SftpSession {
 public:
  explicit SftpSession(Settings settings, Timeouts timeouts = {});
  ~SftpSession();
  SftpSession(const SftpSession&) = delete;
  SftpSession& operator=(const SftpSession&) = delete;

  // The SFTP channel, or the failure text (the same text again for every later call once a
  // connection attempt has failed).
  std::variant<LIBSSH2_SFTP*, std::string> connect();

  LIBSSH2_SESSION* session() const { return session_; }
  // libssh2's text for the last error of the session.
  std::string last_error() const;

 private:
  std::optional<std::string> attempt();
  std::optional<std::string> check_host_key();
  void drop();

  Settings settings_;
  Timeouts timeouts_;
  std::optional<std::string> remembered_;
  int sock_ = -1;
  LIBSSH2_SESSION* session_ = nullptr;
  LIBSSH2_SFTP* sftp_ = nullptr;
};

// Where the known-hosts file is: $HOME/.ssh/known_hosts, or the account's home folder.
std::string known_hosts_path();

}  // namespace sftpbridge
