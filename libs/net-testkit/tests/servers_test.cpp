/*
 * Starts FTP, SSH, SMB and HTTPS servers on loopback and checks each from outside with a raw
 * socket or a command-line client. Each test starts its own server, skips or stops if that fails,
 * then compares what the client printed with what it expects. Probe files are written straight
 * into the server's root folder, so a matching answer shows that the server really reads from
 * there.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "net_testkit/servers.hpp"

namespace {

// First line the server sends after a TCP connect (FTP and SSH greet first).
std::string banner(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  std::string out;
  // Bounds the read below to five seconds, so a silent server yields an empty string and a failed
  // comparison instead of a hang.
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    char buf[256];
    // A single read may return part of the greeting or more than one line, so callers compare only
    // a short prefix.
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) out.assign(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return out;
}

// Runs a shell command and returns its standard output.
std::string sh(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[512];
  // A count of zero, at end of output or on error, ends the loop.
  while (std::size_t n = fread(buf, 1, sizeof buf, p))
    out.append(buf, n);
  pclose(p);
  return out;
}

}  // namespace

TEST(NetTestkit, FtpServerServesItsVirtualUser) {
  auto s = net_testkit::start_ftp_server();
  if (!s) GTEST_SKIP() << "cannot run pure-ftpd here: " << s.error();
  EXPECT_EQ(banner(s->port).substr(0, 3), "220");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before curl looks for it.
  std::ofstream(s->root + "/probe.txt") << "hello";
  std::string listing = sh("curl -s --max-time 10 -u " + s->user + ":" + s->password +
                           " ftp://127.0.0.1:" + std::to_string(s->port) + "/");
  EXPECT_NE(listing.find("probe.txt"), std::string::npos) << listing;
  pid_t pid = s->process.pid();
  s->process.stop();
  // Signal 0 delivers nothing and only probes the pid. An unreaped zombie would still be found, so
  // this needs stop() to have reaped the process too.
  EXPECT_NE(kill(pid, 0), 0);
}

TEST(NetTestkit, SshServerAcceptsThePasswordUser) {
  auto s = net_testkit::start_ssh_server();
  if (!s) GTEST_SKIP() << "cannot run sshd here: " << s.error();
  EXPECT_EQ(banner(s->port).substr(0, 8), "SSH-2.0-");
  EXPECT_EQ(s->host_public_key.substr(0, 12), "ssh-ed25519 ");
  std::ofstream(s->root + "/probe.txt") << "hello";
  // SFTP paths start at the file system root, hence the server's root folder in the URL.
  std::string got = sh("curl -s -k --max-time 10 -u " + s->user.name + ":" + s->user.password +
                       " sftp://127.0.0.1:" + std::to_string(s->port) + s->root + "/probe.txt");
  EXPECT_EQ(got, "hello");
}

TEST(NetTestkit, SmbServerListsItsShares) {
  auto s = net_testkit::start_smb_server();
  if (!s) GTEST_SKIP() << "cannot run smbd here: " << s.error();
  std::string shares = sh("smbclient -L //127.0.0.1 -p " + std::to_string(s->port) + " -U " +
                          s->user.name + "%" + s->password + " 2>&1");
  EXPECT_NE(shares.find("data"), std::string::npos) << shares;
  EXPECT_NE(shares.find("secret$"), std::string::npos) << shares;
  std::string denied = sh("smbclient //127.0.0.1/data -p " + std::to_string(s->port) + " -U " +
                          s->user.name + "%wrong -c ls 2>&1");
  EXPECT_NE(denied.find("LOGON_FAILURE"), std::string::npos) << denied;
}

TEST(NetTestkit, HttpsServerServesFilesToClientsThatTrustItsCertificate) {
  auto s = net_testkit::start_https_server();
  // Unlike the other tests, a failed start here is a failure, not a skip.
  ASSERT_TRUE(s.has_value()) << s.error();
  std::ofstream(s->root + "/a.txt") << "hello";
  const std::string curl = "curl -sS --max-time 10 --cacert " + s->ca_file + " ";
  EXPECT_EQ(sh(curl + s->url("/files/a.txt")), "hello");
  EXPECT_EQ(sh(curl + s->url("/nolen/a.txt")), "hello");
  EXPECT_EQ(sh(curl + "-L " + s->url("/redirect/files/a.txt")), "hello");
  // The body is discarded, so only the status code reaches the captured output.
  EXPECT_EQ(sh(curl + "-o /dev/null -w '%{http_code}' " + s->url("/status/500")), "500");
  EXPECT_EQ(sh(curl + "-o /dev/null -w '%{http_code}' " + s->url("/files/missing")), "404");
  // Without the certificate the client refuses the server.
  EXPECT_EQ(sh("curl -s --max-time 10 -o /dev/null -w '%{http_code}' " + s->url("/files/a.txt")),
            "000");
}
