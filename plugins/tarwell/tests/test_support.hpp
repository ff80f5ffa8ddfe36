#pragma once
// Real tools and archive readers shared by the tarwell tests, beside the test kit.
#include <cstdint>
#include <string>
#include <vector>

#include <testkit/testkit.hpp>

#include "compression.hpp"
#include "tar_reader.hpp"

namespace tarwell::test {

using testkit::read_file;
using testkit::TempDir;
using testkit::write_file;

// Runs `command` under /bin/sh; returns its exit status.
int sh(const std::string& command);
// Runs `command` under /bin/sh and returns its standard output; fails the test on non-zero.
std::string sh_out(const std::string& command);
// Shell-quotes one word.
inline std::string q(const std::string& word) {
  return testkit::shell_quote(word);
}

// Deterministic pseudo-random bytes.
std::string pattern(std::size_t size, std::uint32_t seed);

// Every member of an archive file with its data, read through the decoder chain.
struct ReadMember {
  TarMember member;
  std::string data;
};
std::vector<ReadMember> read_archive(const std::string& path, Compression compression);

// Compresses `input` into `output` with the command-line tool of `compression`.
std::string compress_command(Compression compression);
// File extension for an archive of `compression`.
std::string archive_suffix(Compression compression);

inline const Compression ALL_COMPRESSIONS[] = {
    Compression::None, Compression::Gzip, Compression::Bzip2, Compression::Xz, Compression::Zstd};

}  // namespace tarwell::test
