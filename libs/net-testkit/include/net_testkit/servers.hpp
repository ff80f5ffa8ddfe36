#pragma once
// Test servers for the network plugins. Each server runs as a child process in a session
// of its own, listens on a free loopback port and is stopped (with every helper daemon it
// started) when the object goes away. Starting fails with a reason when the machine cannot
// run it (no root to create the test user, a missing program); tests skip with that reason.
#include <sys/types.h>

#include <expected>
#include <string>
#include <vector>

namespace net_testkit {

// The system account the servers sign in as. Created once per machine with a random
// password kept in a root-only file, so that test processes running side by side agree.
struct TestUser {
  std::string name;
  std::string password;
  uid_t uid = 0;
  gid_t gid = 0;
};
std::expected<TestUser, std::string> test_user();

// A free TCP port on 127.0.0.1 (bound and released; the caller binds it soon after).
int free_port();

// A child process in a session of its own, stopped on destruction: SIGTERM to the process,
// to the pids named in `pid_files` and to its process group, then SIGKILL after 3 s.
class ServerProcess {
 public:
  ServerProcess() = default;
  ServerProcess(pid_t pid, std::vector<std::string> pid_files);
  ServerProcess(ServerProcess&& other) noexcept;
  ServerProcess& operator=(ServerProcess&& other) noexcept;
  ~ServerProcess();
  pid_t pid() const { return pid_; }
  bool running() const;
  void stop();

 private:
  pid_t pid_ = -1;
  std::vector<std::string> pid_files_;
};

// A temporary folder removed (recursively) on destruction; mode 0755 so that the test
// user can reach what lies below it.
class TempDir {
 public:
  TempDir();
  TempDir(TempDir&&) noexcept;
  TempDir& operator=(TempDir&&) noexcept;
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct SmbServer {
  TempDir dir;  // configuration, state, logs and the shares' folders
  ServerProcess process;
  int port = 0;
  TestUser user;
  std::string password;           // the Samba password of `user` (its own, not the system one)
  std::string share_path;         // folder of the share "data", writable by the user
  std::string hidden_share_path;  // folder of the hidden share "secret$"
  std::string denied_share_path;  // folder of the share "closed", which the user may not enter
  std::string log_path;
};
std::expected<SmbServer, std::string> start_smb_server();

struct FtpServer {
  TempDir dir;
  ServerProcess process;
  int port = 0;
  std::string user;  // a virtual user of this server only
  std::string password;
  std::string root;  // the user's home, which is also its root on the server
  std::string log_path;
};
std::expected<FtpServer, std::string> start_ftp_server();

struct SshServer {
  TempDir dir;
  ServerProcess process;
  int port = 0;
  TestUser user;
  std::string root;             // a folder the user owns, below `dir`
  std::string host_key_path;    // the server's ed25519 private host key
  std::string host_public_key;  // its public half, one OpenSSH line ("ssh-ed25519 AAAA...")
  std::string log_path;
};
// `host_key` names an existing private key to reuse (to test a changed or known key);
// empty makes a fresh one.
std::expected<SshServer, std::string> start_ssh_server(const std::string& host_key = {});

// python3's http.server in TLS on a free loopback port, serving the files below `root` in the
// modes that src/https_server.py lists (plain, without a length, stalling, endless, statuses,
// redirects). Its certificate is self-signed for 127.0.0.1; clients trust `ca_file`.
struct HttpsServer {
  TempDir dir;
  ServerProcess process;
  int port = 0;
  std::string root;
  std::string ca_file;
  std::string log_path;
  // "https://127.0.0.1:PORT" followed by `path` (which starts with "/").
  std::string url(const std::string& path) const;
};
std::expected<HttpsServer, std::string> start_https_server();

// Waits until something accepts TCP connections on 127.0.0.1:port, or the process ends.
bool wait_listening(int port, const ServerProcess& process, int timeout_ms = 15000);

}  // namespace net_testkit
