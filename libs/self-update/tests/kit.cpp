/*
 * Makes keys and signatures by running the openssl command-line tool, and computes digests and
 * Base64 in-process with libcrypto. Data passes between the tool and this code through files in a
 * folder the caller names. make_signing_key leaves the private key there and keeps only its path,
 * and sign hands that path back to the tool, so the folder must outlive the key.
 */
#include "kit.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace self_update_kit {

int run(const std::vector<std::string>& argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // The program is looked up on PATH, so a bare "openssl" works. argv needs at least the program
  // name, as args[0] would otherwise be the closing null.
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  // A signal can interrupt the wait, which is then repeated so that the child is still reaped.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A child ended by a signal has no exit status and gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string base64(const std::string& bytes) {
  // EVP_EncodeBlock adds a NUL after the text, hence the extra byte: 32 input bytes need 4 * 11 +
  // 1 = 45, and the resize below cuts that to 44.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string sha256_raw(const std::string& path) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::ifstream in(path, std::ios::binary);
  std::vector<char> buffer(1 << 20);
  // The last read comes up short and ends the loop, but gcount still reports its bytes, so the
  // tail is hashed too.
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    EVP_DigestUpdate(ctx, buffer.data(), static_cast<std::size_t>(in.gcount()));
  }
  unsigned char d[32];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, d, &n);
  EVP_MD_CTX_free(ctx);
  return std::string(reinterpret_cast<const char*>(d), 32);
}

std::string sha256_hex(const std::string& path) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : sha256_raw(path)) {
    out += DIGITS[c >> 4];
    out += DIGITS[c & 15];
  }
  return out;
}

SigningKey make_signing_key(const std::string& folder, const std::string& name) {
  SigningKey k;
  k.private_pem = folder + "/" + name + ".pem";
  const std::string der = folder + "/" + name + ".pub.der";
  if (run({"openssl", "genpkey", "-algorithm", "ed25519", "-out", k.private_pem}) != 0 ||
      run({"openssl", "pkey", "-in", k.private_pem, "-pubout", "-outform", "DER", "-out", der}) !=
          0) {
    throw std::runtime_error("openssl could not make an ed25519 key");
  }
  const std::string spki = read_file(der);
  // The DER public key ends with the 32 raw key bytes.
  k.public_base64 = base64(spki.substr(spki.size() - 32));
  return k;
}

// The two file names are fixed, so each call overwrites the previous message and signature, and
// calls running at the same time need separate folders.
std::string sign(const SigningKey& key, const std::string& message, const std::string& folder) {
  const std::string in = folder + "/message.bin";
  const std::string out = folder + "/signature.bin";
  write_file(in, message);
  if (run({"openssl", "pkeyutl", "-sign", "-inkey", key.private_pem, "-rawin", "-in", in, "-out",
           out}) != 0) {
    throw std::runtime_error("openssl pkeyutl could not sign");
  }
  return base64(read_file(out));
}

}  // namespace self_update_kit
