/*
 * Starts real SMB, FTP, SSH and HTTPS servers on loopback for tests and tears them down again.
 * Each start function fills a temporary folder with configuration and keys, runs setup tools to
 * their end with run(), launches the daemon with spawn_server() and hands its pid to a
 * ServerProcess before waiting for it to answer. An early return therefore stops the daemon and
 * deletes the folder through the destructors. In the server structs `dir` is declared before
 * `process`, so on destruction the process is stopped first, while its pid files can still be
 * read. The SMB, FTP and SSH servers share one system account, which test_user() creates under a
 * file lock; the HTTPS server does without it and needs no root for it.
 */
#include "net_testkit/servers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

// posix_spawnp takes the environment as an argument; this passes on our own.
extern char** environ;

namespace net_testkit {
namespace {

namespace fs = std::filesystem;
using std::unexpected;

// The account and its password file are left in place after a run, so later runs find and reuse
// them.
constexpr const char* USER_NAME = "plimbartest";
constexpr const char* STATE_DIR = "/var/lib/plimbar-testkit";

// Letters and digits only, without the look-alikes l, I, O, 0 and 1. Callers rely on this: the
// secret goes into "name:password" lines and line-based prompts, where a colon or a newline would
// break the input.
std::string random_secret(std::size_t n = 20) {
  static constexpr char alphabet[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::string out(n, 'x');
  std::vector<unsigned char> bytes(n);
  if (getrandom(bytes.data(), n, 0) != static_cast<ssize_t>(n)) std::abort();
  for (std::size_t i = 0; i < n; ++i)
    out[i] = alphabet[bytes[i] % (sizeof(alphabet) - 1)];
  return out;
}

// Runs a program to its end with `input` on its standard input; output goes to `log`
// (or is discarded). Returns the exit status, or -1 when it could not run.
int run(const std::vector<std::string>& argv, const std::string& input = {},
        const std::string& log = "/dev/null") {
  int in[2];
  // O_CLOEXEC closes the child's copy of the write end at exec. If it stayed open, a program that
  // reads its input to the end would wait for itself forever.
  if (pipe2(in, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    dup2(in[0], 0);
    // O_APPEND lets several tools and then the server write to one log without overwriting each
    // other, so tail_of() shows the setup output as well.
    int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (out >= 0) {
      dup2(out, 1);
      dup2(out, 2);
    }
    std::vector<char*> args;
    for (auto& a : argv)
      args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only when execvp fails, so a missing program is reported as 127, not -1. _exit skips
    // the exit handlers and stdio buffers copied from the parent.
    _exit(127);
  }
  close(in[0]);
  // Written in one go before waiting, so `input` has to be short enough for the pipe's buffer;
  // callers pass a line or two.
  if (!input.empty()) (void)!write(in[1], input.data(), input.size());
  // Gives the child end-of-file on its input; it must come before the wait.
  close(in[1]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A program killed by a signal has no exit status and counts as -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Starts a server in a session of its own with its output in `log`.
std::expected<pid_t, std::string> spawn_server(const std::vector<std::string>& argv,
                                               const std::string& log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child leads a new session and process group whose id equals its pid. ServerProcess::stop()
  // depends on that when it signals -pid_.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  std::vector<char*> args;
  for (auto& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns the error number itself, so the message is built from rc and not from
  // errno.
  if (rc != 0) return unexpected(fmt::format("cannot start {}: {}", argv[0], std::strerror(rc)));
  return pid;
}

// Looks at exactly this path and does not search PATH.
bool have_program(const std::string& path) {
  return access(path.c_str(), X_OK) == 0;
}

// A file that is missing or cannot be read gives an empty string, not an error. Callers use this:
// no stored password yet, a pid file that was never written, a port not yet announced.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The last 2000 bytes at most, to keep failure messages short. Callers put it in their return
// expression, which is evaluated before the local server object deletes the folder holding the
// log.
std::string tail_of(const std::string& path) {
  std::string s = read_file(path);
  return s.size() > 2000 ? s.substr(s.size() - 2000) : s;
}

}  // namespace

// ---------------------------------------------------------------- the test user

std::expected<TestUser, std::string> test_user() {
  if (geteuid() != 0) return unexpected(std::string("needs root to create the test user"));
  if (!have_program("/usr/sbin/useradd"))
    return unexpected(std::string("useradd is not installed"));
  // The result is ignored because the folder normally exists already; if it could not be made,
  // opening the lock file below fails and reports it.
  mkdir(STATE_DIR, 0700);
  const std::string lock_path = std::string(STATE_DIR) + "/lock";
  int lock = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0)
    return unexpected(fmt::format("cannot open {}: {}", lock_path, std::strerror(errno)));
  // Blocks until other test processes are done, so that two of them cannot both create the account
  // or set different passwords. O_CLOEXEC above keeps the programs run below from holding the lock
  // open.
  flock(lock, LOCK_EX);
  struct Unlock {
    int fd;
    // Closing the descriptor releases the lock, on every return path.
    ~Unlock() { close(fd); }
  } unlock{lock};

  const std::string pw_path = std::string(STATE_DIR) + "/password";
  std::string password = read_file(pw_path);
  struct passwd* pw = getpwnam(USER_NAME);
  // A missing account and a missing password file both lead here. If the account exists but its
  // password is unknown, useradd is skipped and a new password is set on it.
  if (pw == nullptr || password.empty()) {
    if (pw == nullptr &&
        run({"/usr/sbin/useradd", "-M", "-d", "/nonexistent", "-s", "/bin/sh", USER_NAME}) != 0)
      return unexpected(std::string("useradd failed"));
    password = random_secret();
    if (run({"/usr/sbin/chpasswd"}, fmt::format("{}:{}\n", USER_NAME, password)) != 0)
      return unexpected(std::string("chpasswd failed"));
    // Stored only after chpasswd has accepted it, so a refused password is never written for other
    // processes to read.
    int fd = open(pw_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || write(fd, password.data(), password.size()) != ssize_t(password.size()))
      return unexpected(std::string("cannot store the test password"));
    close(fd);
    // Looked up again because the earlier result may be null, and the uid and gid are needed
    // below.
    pw = getpwnam(USER_NAME);
    if (pw == nullptr) return unexpected(std::string("test user missing after useradd"));
  }
  // Servers refuse accounts whose shell is not a login shell.
  if (std::string(pw->pw_shell) != "/bin/sh")
    run({"/usr/sbin/usermod", "-s", "/bin/sh", USER_NAME});
  return TestUser{USER_NAME, password, pw->pw_uid, pw->pw_gid};
}

int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks the kernel to pick a free port; getsockname then tells which one it was.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    std::abort();
  close(fd);
  return ntohs(addr.sin_port);
}

// Tries to connect every 50 ms. The process is checked only after a failed attempt, so a server
// that dies at startup ends the wait at once instead of using up the timeout.
bool wait_listening(int port, const ServerProcess& process, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    // A fresh socket for each attempt, since a socket whose connect failed cannot portably be
    // reused.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    if (ok) return true;
    if (!process.running()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// ---------------------------------------------------------------- processes and folders

ServerProcess::ServerProcess(pid_t pid, std::vector<std::string> pid_files)
    : pid_(pid), pid_files_(std::move(pid_files)) {}

// The source is left with pid -1, which makes its stop() do nothing; otherwise the temporary's
// destructor would kill the server just handed over.
ServerProcess::ServerProcess(ServerProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), pid_files_(std::move(other.pid_files_)) {}

ServerProcess& ServerProcess::operator=(ServerProcess&& other) noexcept {
  if (this != &other) {
    // The process held so far is stopped before its pid is overwritten, or nothing would be left
    // to stop it.
    stop();
    pid_ = std::exchange(other.pid_, -1);
    pid_files_ = std::move(other.pid_files_);
  }
  return *this;
}

ServerProcess::~ServerProcess() {
  stop();
}

// waitpid gives 0 while the child lives. The first call after its end reaps it and gets the pid,
// later ones get -1, and both count as not running. The exit status is dropped.
bool ServerProcess::running() const {
  if (pid_ <= 0) return false;
  int status;
  return waitpid(pid_, &status, WNOHANG) == 0;
}

// Collects helper pids, asks everything to end, waits up to 3 s for the server, then kills what is
// left. Blocks until the child is reaped.
void ServerProcess::stop() {
  if (pid_ <= 0) return;
  std::vector<pid_t> helpers;
  // Read before any signal goes out, because a daemon may delete its pid file when it ends.
  for (auto& f : pid_files_) {
    pid_t p = static_cast<pid_t>(std::atol(read_file(f).c_str()));
    // A missing or empty file parses as 0, and kill(0, ...) would hit the test's own process
    // group; 1 is init. The server's own pid is left out because signal_all covers it anyway.
    if (p > 1 && p != pid_) helpers.push_back(p);
  }
  auto signal_all = [&](int sig) {
    kill(pid_, sig);
    kill(-pid_, sig);  // its session's process group
    for (pid_t p : helpers)
      kill(p, sig);
  };
  signal_all(SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  int status;
  // Also ends when waitpid returns -1, as it does if running() has already reaped the child.
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      signal_all(SIGKILL);
      // Without WNOHANG: after SIGKILL the child is certain to end, and this reaps it so that no
      // zombie remains.
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Helpers that are not our children: make sure they are gone too.
  for (pid_t p : helpers)
    if (kill(p, 0) == 0) kill(p, SIGKILL);
  // The server may have ended in time while members of its group have not; this removes them.
  kill(-pid_, SIGKILL);
  // Makes a second stop(), such as the one in the destructor, return at once.
  pid_ = -1;
}

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "plimbar-net-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) std::abort();
  // mkdtemp creates the folder with mode 0700, which would keep the test account out. It has also
  // replaced the X's in `tmpl` in place, so `tmpl` is now the real path.
  chmod(tmpl.c_str(), 0755);
  path_ = tmpl;
}
// std::exchange leaves the source certainly empty, which a plain string move does not promise. The
// destructor takes an empty path to mean there is nothing to delete.
TempDir::TempDir(TempDir&& o) noexcept : path_(std::exchange(o.path_, {})) {}
TempDir& TempDir::operator=(TempDir&& o) noexcept {
  if (this != &o) {
    if (!path_.empty()) fs::remove_all(path_);
    path_ = std::exchange(o.path_, {});
  }
  return *this;
}
TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  if (!path_.empty()) fs::remove_all(path_, ec);
}

// ---------------------------------------------------------------- smbd

std::expected<SmbServer, std::string> start_smb_server() {
  if (!have_program("/usr/sbin/smbd")) return unexpected(std::string("smbd is not installed"));
  auto user = test_user();
  if (!user) return unexpected(user.error());
  SmbServer s;
  s.user = *user;
  // Samba keeps its own password database, so this password is independent of the account's system
  // password.
  s.password = random_secret();
  const std::string d = s.dir.path();
  for (auto sub :
       {"private", "lock", "state", "cache", "pid", "ncalrpc", "data", "hidden", "closed"})
    fs::create_directories(d + "/" + sub);
  s.share_path = d + "/data";
  s.hidden_share_path = d + "/hidden";
  s.denied_share_path = d + "/closed";
  // Only "data" and "hidden" go to the test account; "closed" keeps its owner, and its share
  // admits only nobody.
  chown(s.share_path.c_str(), user->uid, user->gid);
  chown(s.hidden_share_path.c_str(), user->uid, user->gid);
  s.port = free_port();
  s.log_path = d + "/smbd.log";
  const std::string conf = d + "/smb.conf";
  // The stream is a temporary that is flushed and closed at the end of this statement, so
  // smbpasswd and smbd below read a complete file. The placeholders are numbered because the
  // folder {0} and the user {2} occur several times.
  std::ofstream(conf) << fmt::format(
      "[global]\n"
      "  netbios name = PLIMBARTEST\n"
      "  workgroup = WORKGROUP\n"
      "  server role = standalone server\n"
      "  smb ports = {1}\n"
      "  interfaces = 127.0.0.1\n"
      "  bind interfaces only = yes\n"
      "  private dir = {0}/private\n"
      "  lock directory = {0}/lock\n"
      "  state directory = {0}/state\n"
      "  cache directory = {0}/cache\n"
      "  pid directory = {0}/pid\n"
      "  ncalrpc dir = {0}/ncalrpc\n"
      "  log file = {0}/log.%m\n"
      "  passdb backend = tdbsam:{0}/private/passdb.tdb\n"
      "  disable spoolss = yes\n"
      "  load printers = no\n"
      "  printing = bsd\n"
      "  printcap name = /dev/null\n"
      "  map to guest = never\n"
      "  server min protocol = SMB2\n"
      "[data]\n"
      "  path = {0}/data\n"
      "  read only = no\n"
      "  valid users = {2}\n"
      "[secret$]\n"
      "  path = {0}/hidden\n"
      "  read only = no\n"
      "  valid users = {2}\n"
      "[closed]\n"
      "  path = {0}/closed\n"
      "  valid users = nobody\n",
      d, s.port, user->name);
  // With -s smbpasswd reads the new password and its repetition from standard input, hence the two
  // equal lines. -c selects the passdb named in this configuration instead of the machine's own.
  if (run({"smbpasswd", "-c", conf, "-s", "-a", user->name}, s.password + "\n" + s.password + "\n",
          s.log_path) != 0)
    return unexpected("smbpasswd failed: " + tail_of(s.log_path));
  // In the foreground the spawned pid remains the server's own, and without a process group of its
  // own smbd stays in the one that stop() signals.
  auto pid = spawn_server({"/usr/sbin/smbd", "--foreground", "--no-process-group", "-s", conf,
                           "--debug-stdout", "-d", "1"},
                          s.log_path);
  if (!pid) return unexpected(pid.error());
  // Set before the wait, so that a timeout below still stops the server. samba-dcerpcd is a helper
  // daemon with a pid file of its own.
  s.process = ServerProcess(*pid, {d + "/pid/smbd.pid", d + "/pid/samba-dcerpcd.pid"});
  if (!wait_listening(s.port, s.process))
    return unexpected("smbd did not start listening: " + tail_of(s.log_path));
  return s;
}

// ---------------------------------------------------------------- pure-ftpd

std::expected<FtpServer, std::string> start_ftp_server() {
  if (!have_program("/usr/sbin/pure-ftpd"))
    return unexpected(std::string("pure-ftpd is not installed"));
  auto user = test_user();
  if (!user) return unexpected(user.error());
  FtpServer s;
  const std::string d = s.dir.path();
  s.root = d + "/home";
  fs::create_directories(s.root);
  chown(s.root.c_str(), user->uid, user->gid);
  s.user = "ftp" + random_secret(8);
  s.password = random_secret();
  s.port = free_port();
  s.log_path = d + "/pure-ftpd.log";
  // A virtual user of this server alone, running as the test account and locked into its home.
  const std::string passwd = d + "/pureftpd.passwd";
  // -m also rebuilds the .pdb file at once; that is the database the server is given, not the text
  // file. The password is read twice from standard input.
  if (run({"pure-pw", "useradd", s.user, "-u", std::to_string(user->uid), "-g",
           std::to_string(user->gid), "-d", s.root, "-f", passwd, "-F", d + "/pureftpd.pdb", "-m"},
          s.password + "\n" + s.password + "\n", s.log_path) != 0)
    return unexpected("pure-pw failed: " + tail_of(s.log_path));
  // Gives each test process a block of 50 passive ports, picked by pid, so that parallel runs
  // rarely collide. Pid 1234 gives 1234 % 400 = 34, so 41700 to 41749; the highest block ends at
  // 59999. Pids that differ by a multiple of 400 share a block.
  const int low = 40000 + (getpid() % 400) * 50;
  // -A locks every user into the home folder, -E turns anonymous logins off, and -P announces
  // loopback as the address for passive connections.
  auto pid = spawn_server(
      {"/usr/sbin/pure-ftpd", "-S", fmt::format("127.0.0.1,{}", s.port), "-l",
       "puredb:" + d + "/pureftpd.pdb", "-E", "-j", "-p", fmt::format("{}:{}", low, low + 49), "-P",
       "127.0.0.1", "-A", "-g", d + "/pure-ftpd.pid"},
      s.log_path);
  if (!pid) return unexpected(pid.error());
  s.process = ServerProcess(*pid, {d + "/pure-ftpd.pid"});
  if (!wait_listening(s.port, s.process))
    return unexpected("pure-ftpd did not start listening: " + tail_of(s.log_path));
  return s;
}

// ---------------------------------------------------------------- sshd

std::expected<SshServer, std::string> start_ssh_server(const std::string& host_key) {
  if (!have_program("/usr/sbin/sshd")) return unexpected(std::string("sshd is not installed"));
  auto user = test_user();
  if (!user) return unexpected(user.error());
  SshServer s;
  s.user = *user;
  const std::string d = s.dir.path();
  s.root = d + "/root";
  fs::create_directories(s.root);
  chown(s.root.c_str(), user->uid, user->gid);
  s.log_path = d + "/sshd.log";
  s.host_key_path = d + "/host_ed25519";
  if (host_key.empty()) {
    // The empty -N means no passphrase, so that sshd can load the key unattended. ssh-keygen
    // writes the .pub file next to it.
    if (run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", s.host_key_path}, {},
            s.log_path) != 0)
      return unexpected("ssh-keygen failed: " + tail_of(s.log_path));
  } else {
    fs::copy_file(host_key, s.host_key_path);
    // OpenSSH refuses private keys that others can read, and the copied file may have a wider
    // mode.
    chmod(s.host_key_path.c_str(), 0600);
    // The path arrives as $0, the first argument after the script, so the shell needs no quoting
    // of it.
    if (run({"sh", "-c", "ssh-keygen -y -f \"$0\" > \"$0.pub\"", s.host_key_path}) != 0)
      return unexpected(std::string("cannot derive the public host key"));
  }
  s.host_public_key = read_file(s.host_key_path + ".pub");
  // Drops the newline at the end of the file.
  while (!s.host_public_key.empty() &&
         std::isspace(static_cast<unsigned char>(s.host_public_key.back())))
    s.host_public_key.pop_back();
  // Keep only "type base64": drop the comment.
  if (auto sp = s.host_public_key.find(' '); sp != std::string::npos)
    if (auto sp2 = s.host_public_key.find(' ', sp + 1); sp2 != std::string::npos)
      s.host_public_key.resize(sp2);
  s.port = free_port();
  const std::string conf = d + "/sshd_config";
  // Password sign-in is the only method left on. Without PAM, sshd checks the password that
  // test_user() set with chpasswd.
  std::ofstream(conf) << fmt::format(
      "Port {1}\n"
      "ListenAddress 127.0.0.1\n"
      "HostKey {0}/host_ed25519\n"
      "PidFile {0}/sshd.pid\n"
      "PasswordAuthentication yes\n"
      "KbdInteractiveAuthentication no\n"
      "PubkeyAuthentication no\n"
      "UsePAM no\n"
      "PermitRootLogin no\n"
      "AllowUsers {2}\n"
      "Subsystem sftp internal-sftp\n"
      "StrictModes no\n"
      "AuthorizedKeysFile none\n",
      d, s.port, user->name);
  fs::create_directories("/run/sshd");  // privilege separation folder sshd insists on
  // -D keeps sshd in the foreground so that the pid stays valid, and -e sends its messages to
  // standard error and thus into the log. sshd insists on being started by its absolute path.
  auto pid = spawn_server({"/usr/sbin/sshd", "-D", "-e", "-f", conf}, s.log_path);
  if (!pid) return unexpected(pid.error());
  s.process = ServerProcess(*pid, {d + "/sshd.pid"});
  if (!wait_listening(s.port, s.process))
    return unexpected("sshd did not start listening: " + tail_of(s.log_path));
  return s;
}

// ---------------------------------------------------------------- https

std::string HttpsServer::url(const std::string& path) const {
  return fmt::format("https://127.0.0.1:{}{}", port, path);
}

// Takes no port from free_port(): the script is given `port_file`, and the port is read back from
// there.
std::expected<HttpsServer, std::string> start_https_server() {
  const std::string python = have_program("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  HttpsServer s;
  s.root = s.dir.path() + "/root";
  s.ca_file = s.dir.path() + "/cert.pem";
  s.log_path = s.dir.path() + "/server.log";
  const std::string key = s.dir.path() + "/key.pem";
  const std::string port_file = s.dir.path() + "/port";
  fs::create_directory(s.root);
  // The certificate is signed with its own key, so the same file serves as the clients' CA file.
  // The address is in subjectAltName because clients match IP addresses against that entry. -nodes
  // leaves the key unencrypted, so nothing asks for a passphrase.
  if (run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
           "-nodes", "-keyout", key, "-out", s.ca_file, "-days", "2", "-subj", "/CN=127.0.0.1",
           "-addext", "subjectAltName=IP:127.0.0.1"},
          {}, s.log_path) != 0) {
    return unexpected("openssl req failed: " + tail_of(s.log_path));
  }
  auto pid = spawn_server({python, NET_TESTKIT_HTTPS_SCRIPT, s.ca_file, key, s.root, port_file},
                          s.log_path);
  if (!pid) return unexpected(pid.error());
  s.process = ServerProcess(*pid, {});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    // Until the file has been written, the text is empty and atoi gives 0, which means keep
    // waiting.
    s.port = std::atoi(read_file(port_file).c_str());
    if (s.port > 0) return s;
    // No point in waiting out the 15 s once the script has ended; its log tells the reason.
    if (!s.process.running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return unexpected("the https server did not start: " + tail_of(s.log_path));
}

}  // namespace net_testkit
