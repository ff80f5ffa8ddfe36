#pragma once
// Keys, signatures and digests for the self-update tests and the benchmark, made with the
// openssl tool the way a publisher would make them.

#include <cstdint>
#include <string>
#include <vector>

namespace self_update_kit {

// Runs a program to its end, output discarded; returns its exit status (-1: did not run).
int run(const std::vector<std::string>& argv);

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);

std::string base64(const std::string& bytes);
// The SHA-256 of a file: 32 raw bytes, or as lower-case hex.
std::string sha256_raw(const std::string& path);
std::string sha256_hex(const std::string& path);

// An Ed25519 key pair made by `openssl genpkey` in `folder`.
struct SigningKey {
  std::string private_pem;
  std::string public_base64;  // the raw 32 public bytes in Base64, as the setting takes them
};
SigningKey make_signing_key(const std::string& folder, const std::string& name);

// The Base64 signature of `message` (the bytes themselves, signed with `pkeyutl -rawin`).
std::string sign(const SigningKey& key, const std::string& message, const std::string& folder);

}  // namespace self_update_kit
