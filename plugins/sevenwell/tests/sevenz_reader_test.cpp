// The 7z reader against archives made by 7zz: every member must read back as 7zz extracts it.
#include <gtest/gtest.h>
#include <lzma.h>

#include <map>

#include "seven_state.hpp"
#include "sevenz/archive.hpp"
#include "sevenz_test_util.hpp"

using namespace sevenz_test;

namespace {

// Packs small trees with the 7zz command and checks that the reader gives back the same members
// and reports bad input as errors. Control runs the same way in most tests: open a source, parse
// it with `read_archive`, move the result into a shared pointer, then open a reader per folder and
// step through its members until `next_file` yields an empty optional. `check_all` compares the
// bytes on that path, while `first_failure` walks it only to find the first error kind. The last
// test builds its archive byte by byte instead, because it declares an entry count that its size
// does not bear out.
struct Fixture {
  TempDir dir;
  fs::path tree() const { return dir.path() / "tree"; }
  Fixture() {
    write_file(tree() / "text.txt", text_bytes(300'000, 1));
    write_file(tree() / "random.bin", random_bytes(70'000, 2));
    write_file(tree() / "sub/deeper/small.txt", "hello\n");
    write_file(tree() / "sub/ünï cödé.txt", text_bytes(5'000, 3));
    write_file(tree() / "empty.txt", "");
    fs::create_directories(tree() / "emptydir");
    fs::copy_file("/bin/ls", tree() / "ls.exe");  // machine code for the branch filters
  }
  fs::path make(const std::string& name, const std::string& args) const {
    // The archive goes beside `tree`, not inside it, so the "." being packed never picks up
    // archives from earlier calls. Give each call on one fixture its own name, as `7zz a` adds to
    // an archive that already exists.
    fs::path out = dir.path() / name;
    int st = 0;
    // `args` reaches the shell unquoted so that it can hold several switches; a value with spaces
    // must bring its own quotes.
    run("cd " + quote(tree()) + " && 7zz a -bd -y " + args + " " + quote(out) +
            " . >/dev/null 2>&1",
        &st);
    EXPECT_EQ(st, 0) << args;
    return out;
  }
};

// Reads every member and compares it with 7zz's extraction; returns the number of members.
int check_all(const fs::path& archive, const std::string& password) {
  auto src = sevenz::FileSource::open(archive.string());
  EXPECT_TRUE(src.has_value());
  auto parsed = sevenz::read_archive(**src, password);
  EXPECT_TRUE(parsed.has_value()) << (parsed ? "" : parsed.error().message);
  if (!parsed) return 0;
  auto a = std::make_shared<const sevenz::Archive>(std::move(*parsed));
  int seen = 0;
  for (std::uint32_t f = 0; f < a->folders.size(); ++f) {
    auto reader = sevenz::open_folder(*src, a, f, password);
    EXPECT_TRUE(reader.has_value()) << (reader ? "" : reader.error().message);
    if (!reader) return seen;
    for (;;) {
      // Two layers come back: the outer one holds an error, the inner one is empty at the end of
      // the folder. Only after both checks is `**next` an index into `a->files`.
      auto next = (*reader)->next_file();
      EXPECT_TRUE(next.has_value()) << (next ? "" : next.error().message);
      if (!next || !*next) break;
      std::string got;
      // Smaller than the large members, so the 300,000-byte text needs at least 30 reads and the
      // decoder has to carry its state from one call to the next.
      std::uint8_t buf[10'000];
      for (;;) {
        auto n = (*reader)->read(buf, sizeof buf);
        EXPECT_TRUE(n.has_value()) << (n ? "" : n.error().message);
        // Zero bytes marks the end of the member, not an error.
        if (!n || *n == 0) break;
        got.append(reinterpret_cast<char*>(buf), *n);
      }
      const auto& file = a->files[**next];
      EXPECT_EQ(got.size(), file.size) << file.name;
      // Comparing inside EXPECT_TRUE keeps a mismatch from printing both members in full.
      EXPECT_TRUE(got == extract_with_7zz(archive, file.name, password))
          << archive << " " << file.name;
      // Counts only members reached through a folder. After a read error the count may still look
      // right, but the failed expectation has already marked the test.
      ++seen;
    }
  }
  return seen;
}

TEST(SevenzReader, EveryMethodReadsLike7zz) {
  Fixture fx;
  struct Case {
    const char* name;
    const char* args;
    const char* password;
  };
  // With `-ms=off` each file gets a folder of its own, so the folder loop is exercised; with
  // `-ms=on` files share one and are decoded in sequence. `-mhe=on` encrypts the header too, so
  // parsing already needs the password. The last case quotes its password for the shell in `args`
  // but passes it bare to the reader.
  const Case cases[] = {
      {"copy.7z", "-m0=Copy -ms=off", ""},
      {"lzma.7z", "-m0=LZMA -ms=on", ""},
      {"lzma2.7z", "-m0=LZMA2 -ms=on -mmt=1", ""},
      {"lzma2-nonsolid.7z", "-m0=LZMA2 -ms=off", ""},
      {"bzip2.7z", "-m0=BZip2 -ms=on", ""},
      {"deflate.7z", "-m0=Deflate -ms=off", ""},
      {"bcj.7z", "-mf=BCJ -m0=LZMA2 -ms=on", ""},
      {"bcj2.7z", "-mf=BCJ2 -ms=on", ""},
      {"delta-copy.7z", "-m0=Delta:4 -m1=Copy -ms=on", ""},
      {"ppmd.7z", "-m0=PPMd -ms=on", ""},
      {"ppmd-o32.7z", "-m0=PPMd:o=32:mem=1m -ms=on", ""},
      {"aes.7z", "-m0=LZMA2 -ms=on -psecret", "secret"},
      {"aes-he.7z", "-m0=LZMA2 -ms=on -psecret -mhe=on", "secret"},
      {"aes-copy.7z", "-m0=Copy -ms=off -p'pä ss'", "pä ss"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto archive = fx.make(c.name, c.args);
    // The five are text.txt, random.bin, small.txt, the file with the accented name and ls.exe.
    // The empty file and the directories have no data and so belong to no folder.
    EXPECT_EQ(check_all(archive, c.password), 5);
  }
}

// A member of several MiB gets a dictionary of as many MiB, which the decoder maps in huge
// pages rather than taking it from the ordinary allocator.
TEST(SevenzReader, LargeLzma2MemberReadsLike7zz) {
  TempDir dir;
  // 6,291,456 bytes of text and then 100,000 random ones, which do not compress, so the stream's
  // character changes near its end.
  write_file(dir.path() / "big.txt", text_bytes(6u << 20, 9) + random_bytes(100'000, 10));
  int st = 0;
  run("cd " + quote(dir.path()) +
          " && 7zz a -bd -m0=LZMA2 -mx=5 -mmt=1 big.7z big.txt >/dev/null 2>&1",
      &st);
  ASSERT_EQ(st, 0);
  EXPECT_EQ(check_all(dir.path() / "big.7z", ""), 1);
}

TEST(SevenzReader, NamesDirectoriesAndEmptyFiles) {
  Fixture fx;
  auto archive = fx.make("t.7z", "-ms=on");
  auto src = sevenz::FileSource::open(archive.string());
  auto a = sevenz::read_archive(**src, "");
  ASSERT_TRUE(a.has_value());
  // The pointers refer into `a->files`, so `a` must stay alive and unchanged while the map is
  // used.
  std::map<std::string, const sevenz::FileEntry*> by_name;
  for (const auto& f : a->files)
    by_name[f.name] = &f;
  // Must stop the test here: `operator[]` on a missing name would insert a null pointer, which the
  // next line would dereference.
  ASSERT_TRUE(by_name.count("emptydir"));
  EXPECT_TRUE(by_name["emptydir"]->is_dir);
  EXPECT_FALSE(by_name["empty.txt"]->is_dir);
  EXPECT_FALSE(by_name["empty.txt"]->has_stream);
  EXPECT_TRUE(by_name.count("sub/ünï cödé.txt"));
  EXPECT_TRUE(by_name["sub"]->is_dir);
  EXPECT_TRUE(by_name["text.txt"]->mtime.has_value());
  EXPECT_EQ(by_name["text.txt"]->size, 300'000u);
}

TEST(SevenzReader, ManyFilesInOneSolidBlock) {
  TempDir dir;
  for (int i = 0; i < 2000; ++i)
    write_file(dir.path() / "t" / ("d" + std::to_string(i % 7)) / ("f" + std::to_string(i)),
               std::to_string(i));
  fs::path archive = dir.path() / "many.7z";
  run("cd " + quote(dir.path() / "t") + " && 7zz a -bd " + quote(archive) + " . >/dev/null");
  auto src = sevenz::FileSource::open(archive.string());
  auto parsed = sevenz::read_archive(**src, "");
  ASSERT_TRUE(parsed.has_value());
  auto a = std::make_shared<const sevenz::Archive>(std::move(*parsed));
  int files = 0;
  for (std::uint32_t f = 0; f < a->folders.size(); ++f) {
    auto reader = sevenz::open_folder(*src, a, f, "");
    ASSERT_TRUE(reader.has_value());
    while (true) {
      auto next = (*reader)->next_file();
      ASSERT_TRUE(next.has_value());
      if (!*next) break;
      // Contents have at most four digits, so one read into 64 bytes is expected to return the
      // whole member. The loop then moves on without first seeing a zero-length read.
      std::string got(64, '\0');
      auto n = (*reader)->read(reinterpret_cast<std::uint8_t*>(got.data()), got.size());
      ASSERT_TRUE(n.has_value());
      got.resize(*n);
      // File 15 is stored as "d1/f15" and holds "15", so "f" plus the content must equal the part
      // after the last slash. This catches members handed out under a neighbour's name.
      EXPECT_EQ("f" + got, a->files[**next].name.substr(a->files[**next].name.rfind('/') + 1));
      ++files;
    }
  }
  EXPECT_EQ(files, 2000);
}

sevenz::Error::Kind first_failure(const fs::path& archive, const std::string& password) {
  auto src = sevenz::FileSource::open(archive.string());
  auto parsed = sevenz::read_archive(**src, password);
  if (!parsed) return parsed.error().kind;
  auto a = std::make_shared<const sevenz::Archive>(std::move(*parsed));
  for (std::uint32_t f = 0; f < a->folders.size(); ++f) {
    auto reader = sevenz::open_folder(*src, a, f, password);
    if (!reader) return reader.error().kind;
    for (;;) {
      auto next = (*reader)->next_file();
      if (!next) return next.error().kind;
      if (!*next) break;
      // Nothing was read from the member, so this passes over all of it, and damage in its data
      // has to surface here or in a later step.
      if (auto r = (*reader)->skip_rest(); !r) return r.error().kind;
    }
  }
  return sevenz::Error::Kind::Io;  // no failure; Io never comes from a readable file
}

TEST(SevenzReader, WrongPasswordsAndCorruptBytes) {
  Fixture fx;
  using K = sevenz::Error::Kind;
  auto aes = fx.make("aes.7z", "-m0=LZMA2 -ms=on -psecret");
  auto he = fx.make("he.7z", "-m0=LZMA2 -ms=on -psecret -mhe=on");
  // Here the file list is not encrypted, only the data; in `he` the header is encrypted as well.
  // Both must tell a missing password from a wrong one.
  EXPECT_EQ(first_failure(aes, ""), K::PasswordRequired);
  EXPECT_EQ(first_failure(aes, "nope"), K::WrongPassword);
  EXPECT_EQ(first_failure(he, ""), K::PasswordRequired);
  EXPECT_EQ(first_failure(he, "nope"), K::WrongPassword);

  auto plain = fx.make("plain.7z", "-m0=LZMA2 -ms=on");
  std::string bytes = read_file(plain);
  // Works on a copy, so each damaged file differs from the good one in a single byte. XOR with a
  // nonzero value guarantees that the byte changes.
  auto flip = [&](std::size_t at) {
    std::string b = bytes;
    b[at] = static_cast<char>(b[at] ^ 0x55);
    fs::path p = fx.dir.path() / ("flip" + std::to_string(at) + ".7z");
    write_file(p, b);
    return p;
  };
  // Signature, start header, packed data, header: each gives an error, never a crash.
  for (std::size_t at : {std::size_t{2}, std::size_t{14}, std::size_t{100}, bytes.size() - 10}) {
    // Offset 2 is in the six-byte signature, 14 in the start header, which ends at byte 32, and
    // 100 in the packed data behind it; the header sits at the end of the file.
    SCOPED_TRACE(at);
    K k = first_failure(flip(at), "");
    EXPECT_TRUE(k == K::Corrupt || k == K::Data) << static_cast<int>(k);
  }
  // Truncated archives.
  for (std::size_t len : {std::size_t{0}, std::size_t{31}, bytes.size() / 2, bytes.size() - 1}) {
    // Length 31 is one byte short of a complete start header. The same file is overwritten in each
    // round.
    fs::path p = fx.dir.path() / "cut.7z";
    write_file(p, bytes.substr(0, len));
    EXPECT_NE(first_failure(p, ""), K::Io) << len;
  }
}

// 7z's variable-length number: leading one bits count the bytes that follow.
void put_number(std::string& out, std::uint64_t v) {
  // For 1,000 one extra byte is enough, as 1,000 is below 2^14: the first byte is 0x80 with the
  // high bits 3 added, giving 0x83, and 0xE8 follows. Values below 128 take one byte.
  int extra = 0;
  while (extra < 8 && v >= (1ull << (8 * extra + 7 - extra)))
    ++extra;
  std::uint8_t first = static_cast<std::uint8_t>(0xFF00u >> extra);
  // With eight extra bytes the first is 0xFF and has no room for value bits, and a shift by 64
  // would be undefined.
  if (extra < 8) first |= static_cast<std::uint8_t>(v >> (8 * extra));
  out.push_back(static_cast<char>(first));
  for (int i = 0; i < extra; ++i)
    out.push_back(static_cast<char>(v >> (8 * i)));
}

// Lowest byte first; `bytes` may be at most 8, since a larger shift would be undefined.
void put_le(std::string& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i)
    out.push_back(static_cast<char>(v >> (8 * i)));
}

std::uint32_t crc_of(const std::string& s) {
  return sevenz::crc32({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

// An archive whose LZMA-compressed header declares `entries` nameless empty entries: a few
// hundred bytes in the file, an entry list of hundreds of megabytes if believed.
std::string crafted_archive(std::uint64_t entries) {
  std::string header;
  header += '\x01';  // header
  header += '\x05';  // files
  put_number(header, entries);
  header += '\x0E';  // empty-stream bits: every entry
  put_number(header, (entries + 7) / 8);
  // One bit per entry, rounded up to whole bytes: 8,000,000 entries take 1,000,000 bytes, 1,000
  // take 125. The identical bytes are what lets the header compress so far.
  header.append(static_cast<std::size_t>((entries + 7) / 8), '\xFF');
  // The first zero ends the file properties, the second the header. Appending a char adds a real
  // zero byte, which a string literal would not.
  header += '\0';
  header += '\0';

  lzma_options_lzma opt;
  lzma_lzma_preset(&opt, 6);
  lzma_stream strm = LZMA_STREAM_INIT;
  EXPECT_EQ(lzma_alone_encoder(&strm, &opt), LZMA_OK);
  // Must hold the whole output, because the single `lzma_code` call below is expected to finish
  // the stream.
  std::string packed(header.size() / 100 + 4096, '\0');
  strm.next_in = reinterpret_cast<const std::uint8_t*>(header.data());
  strm.avail_in = header.size();
  strm.next_out = reinterpret_cast<std::uint8_t*>(packed.data());
  strm.avail_out = packed.size();
  EXPECT_EQ(lzma_code(&strm, LZMA_FINISH), LZMA_STREAM_END);
  packed.resize(packed.size() - strm.avail_out);
  lzma_end(&strm);
  // The .lzma form: 5 property bytes, an 8-byte size, then the raw stream 7z holds.
  const std::string props = packed.substr(0, 5);
  const std::string data = packed.substr(13);

  std::string encoded;
  encoded += '\x17';  // encoded header
  encoded += '\x06';  // pack info
  // Position 0 means directly after the 32-byte start header, and there is one packed stream.
  put_number(encoded, 0);
  put_number(encoded, 1);
  encoded += '\x09';
  put_number(encoded, data.size());
  encoded += '\0';
  encoded += '\x07';  // unpack info
  encoded += '\x0B';
  put_number(encoded, 1);
  encoded += '\0';
  put_number(encoded, 1);  // one coder: LZMA with properties
  encoded += '\x23';
  encoded += std::string("\x03\x01\x01", 3);
  put_number(encoded, props.size());
  encoded += props;
  encoded += '\x0C';
  // The unpacked size goes here, in place of the size field dropped from the .lzma form.
  put_number(encoded, header.size());
  encoded += '\0';
  encoded += '\0';

  std::string start;
  // The encoded header follows the packed data, so its offset equals the data's size. Both
  // checksums must be right, or the archive would be refused for them and not for its entry count.
  put_le(start, data.size(), 8);
  put_le(start, encoded.size(), 8);
  put_le(start, crc_of(encoded), 4);
  // The explicit length keeps the zero byte inside the literal. With the checksum and the 20 bytes
  // of `start` this makes 32.
  std::string out("7z\xBC\xAF\x27\x1C\x00\x04", 8);
  put_le(out, crc_of(start), 4);
  return out + start + data + encoded;
}

TEST(SevenzReader, CompressedHeaderCannotDeclareMillionsOfEntries) {
  TempDir dir;
  // Eight million entries in about a kilobyte: refused before any list is made.
  const std::string huge = crafted_archive(8'000'000);
  EXPECT_LT(huge.size(), 4096u);
  sevenz::MemorySource source({reinterpret_cast<const std::uint8_t*>(huge.data()), huge.size()});
  auto refused = sevenz::read_archive(source, "");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, sevenz::Error::Kind::Corrupt);
  EXPECT_EQ(refused.error().message, "header declares too many entries");
  // The plugin answers with an error reply.
  write_file(dir.path() / "huge.7z", huge);
  auto state = sevenwell::seven_open((dir.path() / "huge.7z").string());
  plugin_protocol::Op list = plugin_protocol::op::ListDir{"/"};
  auto reply = sevenwell::seven_handle(state, 1, list, plugin_protocol::ProgressSink{});
  ASSERT_TRUE(std::holds_alternative<plugin_protocol::reply::Error>(reply));
  // Searches for the text within the message, so the reply may put words around it.
  EXPECT_NE(std::get<plugin_protocol::reply::Error>(reply).message.find(
                "header declares too many entries"),
            std::string::npos);
  // The same header with a modest number of entries is read.
  const std::string modest = crafted_archive(1'000);
  sevenz::MemorySource small({reinterpret_cast<const std::uint8_t*>(modest.data()), modest.size()});
  auto read = sevenz::read_archive(small, "");
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(read->files.size(), 1'000u);
}

}  // namespace
