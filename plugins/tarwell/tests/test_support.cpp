/*
 * Runs real command-line tools and the project's own tar reader, so that tests can check one
 * against the other. The shell helpers execute commands, pattern makes repeatable file contents,
 * and read_archive chains a file source, a decoder and TarReader to load a whole archive into
 * memory. sh leaves judging the status to its caller, while sh_out and read_archive record
 * failures as gtest expectations and still return what they have, so a caller may go on with
 * partial or empty data.
 */
#include "test_support.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>

namespace tarwell::test {

int sh(const std::string& command) {
  const auto r = testkit::shell(command);
  if (!r.output.empty()) std::fputs(r.output.c_str(), stderr);
  return r.status;
}

std::string sh_out(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run " << command;
    return {};
  }
  std::string out;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0)
    out.append(buf, n);
  int status = ::pclose(pipe);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
  return out;
}

std::string pattern(std::size_t size, std::uint32_t seed) {
  std::string out(size, '\0');
  // Adding 1 keeps seed 0 from giving a zero state, which xorshift could never leave; seed 0
  // starts at x = 1.
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // Mostly text-like bytes so compressors have something to do.
    c = static_cast<char>('a' + (x % 23));
  }
  return out;
}

std::vector<ReadMember> read_archive(const std::string& path, Compression compression) {
  std::vector<ReadMember> out;
  auto file = FileSource::open(path);
  EXPECT_TRUE(file.has_value()) << path;
  if (!file) return out;
  auto source = make_decoder(compression, std::make_unique<FileSource>(std::move(*file)));
  EXPECT_TRUE(source.has_value());
  if (!source) return out;
  TarReader reader(**source);
  for (;;) {
    auto m = reader.next();
    EXPECT_TRUE(m.has_value()) << (m ? "" : m.error());
    // An error and the end of the archive both leave the loop; the error has been recorded just
    // above.
    if (!m || !*m) break;
    ReadMember rm{**m, {}};
    std::uint8_t buf[100000];
    for (;;) {
      auto n = reader.read_data(buf);
      EXPECT_TRUE(n.has_value()) << (n ? "" : n.error());
      if (!n || *n == 0) break;
      rm.data.append(reinterpret_cast<char*>(buf), *n);
    }
    out.push_back(std::move(rm));
  }
  return out;
}

// Each command filters standard input to standard output, so it fits into a pipe; cat passes an
// uncompressed tar through.
std::string compress_command(Compression compression) {
  switch (compression) {
    case Compression::Gzip:
      return "gzip -c";
    case Compression::Bzip2:
      return "bzip2 -c";
    case Compression::Xz:
      return "xz -c";
    case Compression::Zstd:
      return "zstd -q -c";
    case Compression::None:
      break;
  }
  return "cat";
}

std::string archive_suffix(Compression compression) {
  switch (compression) {
    case Compression::Gzip:
      return ".tar.gz";
    case Compression::Bzip2:
      return ".tar.bz2";
    case Compression::Xz:
      return ".tar.xz";
    case Compression::Zstd:
      return ".tar.zst";
    case Compression::None:
      break;
  }
  return ".tar";
}

}  // namespace tarwell::test
