// The 7z writer: every archive it makes is checked by 7zz and read back by the reader.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "sevenz/archive.hpp"
#include "sevenz/writer.hpp"
#include "sevenz_test_util.hpp"

using namespace sevenz_test;

namespace {

// One entry to pack. An entry with empty data takes the same path as a folder in write_archive, so
// only entries with data end up in a block of their own.
struct Member {
  std::string name;
  std::string data;
  bool is_dir = false;
};

// Returns void because the ASSERT macros leave the function with a bare return. Such a failure
// ends only this helper: the test that called it runs on, and its later checks then fail on the
// incomplete archive.
void write_archive(const fs::path& path, sevenz::WriterOptions options,
                   const std::vector<Member>& members) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  auto w = sevenz::Writer::create(fd, options);
  ASSERT_TRUE(w.has_value());
  // A moment in 2022; the check for "Modified = 2022-" in the first test depends on this value.
  std::uint64_t t = 133'000'000'000'000'000ull;
  for (const auto& m : members) {
    if (m.is_dir || m.data.empty()) {
      ASSERT_TRUE((*w)->add_empty(m.name, m.is_dir, t));
      continue;
    }
    // The full size is announced before any data, so the writes that follow must add up to exactly
    // m.data.size().
    ASSERT_TRUE((*w)->begin_file(m.name, t, m.data.size()));
    // Several writes, as a streamed local file would arrive.
    for (std::size_t at = 0; at < m.data.size(); at += 70'001) {
      // substr shortens the last piece by itself: 300,000 bytes go out as four writes of 70,001
      // and one of 19,996.
      std::string_view part = std::string_view(m.data).substr(at, 70'001);
      ASSERT_TRUE((*w)->write({reinterpret_cast<const std::uint8_t*>(part.data()), part.size()}));
    }
    ASSERT_TRUE((*w)->end_file());
  }
  ASSERT_TRUE((*w)->finish());
  ::close(fd);
}

// Packs `members` into `archive` at `preset` with `password` (none when empty) and checks it with
// `7zz t`; returns the password switch the later 7zz calls take.
std::string pack_and_test(const fs::path& archive, int preset, const char* password,
                          const std::vector<Member>& members, bool encrypt_header = false) {
  // Uses EXPECT below rather than ASSERT, since a function that returns a string cannot contain
  // the bare return of an ASSERT.
  sevenz::WriterOptions o;
  o.preset = preset;
  if (*password) o.password = password;
  o.encrypt_header = encrypt_header;
  write_archive(archive, o, members);
  // A password switch is passed even for an unencrypted archive, so 7zz has no reason to stop and
  // ask for one.
  std::string p = *password ? " -p" + quote(password) : std::string(" -p-");
  int st = 0;
  std::string test = run("7zz t -bd" + p + " " + quote(archive) + " 2>&1", &st);
  EXPECT_EQ(st, 0) << test;
  return p;
}

TEST(SevenzWriter, ArchivesPass7zzAndReadBack) {
  struct Case {
    int preset;
    const char* password;
    bool encrypt_header;
    const char* method;  // as 7zz lists it
  };
  // Preset -1 is the stored case, for which 7zz must list Copy; the others must list LZMA2. The
  // password with a space and a non-ASCII letter also tests quoting and text encoding.
  const Case cases[] = {
      {-1, "", false, "Copy"},        {1, "", false, "LZMA2:"},    {9, "", false, "LZMA2:"},
      {6, "secret", false, "LZMA2:"}, {-1, "pä ss", true, "Copy"}, {6, "secret", true, "LZMA2:"},
  };
  // A folder, an empty file and three files with data. The one-byte file has a non-ASCII name, and
  // the folder comes before the file inside it.
  const std::vector<Member> members = {
      {"docs", "", true},
      {"docs/text.txt", text_bytes(300'000, 1)},
      {"random.bin", random_bytes(50'000, 2)},
      {"empty.txt", ""},
      {"ünï cödé.txt", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.preset) + " " + c.password + (c.encrypt_header ? " he" : ""));
    TempDir dir;
    fs::path archive = dir.path() / "w.7z";
    const std::string p = pack_and_test(archive, c.preset, c.password, members, c.encrypt_header);
    int st = 0;
    std::string slt = run("7zz l -slt" + p + " " + quote(archive) + " 2>&1");
    EXPECT_NE(slt.find("Path = ünï cödé.txt"), std::string::npos) << slt;
    EXPECT_NE(slt.find("Method = " + std::string(c.method)), std::string::npos) << slt;
    // Compares two truth values, so it fails both when a password brought no encryption and when
    // encryption appears without a password.
    EXPECT_EQ(slt.find("7zAES") != std::string::npos, *c.password != 0) << slt;
    EXPECT_NE(slt.find("Modified = 2022-"), std::string::npos) << slt;
    std::string listed = run("7zz l -p- " + quote(archive) + " 2>&1", &st);
    // The listing is tried with a password that is not the right one. It must fail exactly when
    // the header is encrypted, because otherwise the names can be read without decrypting
    // anything.
    EXPECT_EQ(st != 0, c.encrypt_header) << listed;
    for (const auto& m : members) {
      if (m.is_dir) continue;
      // The comparison sits inside EXPECT_TRUE, so a mismatch prints the member's name and not
      // hundreds of kilobytes of content.
      EXPECT_TRUE(extract_with_7zz(archive, m.name, c.password) == m.data) << m.name;
    }

    auto src = sevenz::FileSource::open(archive.string());
    auto a = sevenz::read_archive(**src, c.password);
    ASSERT_TRUE(a.has_value()) << a.error().message;
    ASSERT_EQ(a->files.size(), members.size());
    EXPECT_EQ(a->header_encrypted, c.encrypt_header);
    // Each encrypted block carries its own initialisation vector.
    if (*c.password) {
      // Five members give three folders: "docs" and "empty.txt" have no data and so no block.
      ASSERT_EQ(a->folders.size(), 3u);
      EXPECT_NE(a->folders[0].coders.back().props, a->folders[1].coders.back().props);
    }
  }
}

// A compressed archive keeps its header (names, times, one description per block) compressed
// too, encrypted only when asked; a stored archive keeps it plain.
TEST(SevenzWriter, CompressedArchivesCompressTheirHeader) {
  // Three hundred small files make the header large enough to be worth compressing; the differing
  // seeds, 100 to 399, give them different contents.
  std::vector<Member> members = {{"big.txt", text_bytes(3u << 20, 4)}, {"empty", ""}};
  for (int i = 0; i < 300; ++i)
    members.push_back({"small/s" + std::to_string(i) + ".c", text_bytes(200, 100 + i)});
  struct Case {
    int preset;
    const char* password;
    bool encoded;  // the next header is an encoded one
  };
  const Case cases[] = {{6, "", true}, {1, "secret", true}, {-1, "", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.preset) + " " + c.password);
    TempDir dir;
    fs::path archive = dir.path() / "h.7z";
    pack_and_test(archive, c.preset, c.password, members);
    int st = 0;
    std::string listed = run("7zz l -p- " + quote(archive) + " 2>&1", &st);
    EXPECT_EQ(st, 0) << listed;  // names stay readable without the password
    EXPECT_NE(listed.find("small/s299.c"), std::string::npos) << listed;

    const std::string bytes = read_file(archive);
    ASSERT_GE(bytes.size(), 32u);
    // Reads the eight bytes from offset 12 as a little-endian number, highest byte first in the
    // loop. Bytes 00 01 followed by six zeros give 256. The offset counts from the end of the
    // 32-byte start header, so the next header would then begin at 288.
    std::uint64_t next = 0;
    for (int i = 7; i >= 0; --i)
      next = next << 8 | static_cast<std::uint8_t>(bytes[12 + i]);
    // Guards the index in the next line, which would otherwise read past the end of a truncated
    // archive.
    ASSERT_LT(32 + next, bytes.size());
    EXPECT_EQ(bytes[32 + next] == '\x17', c.encoded);

    auto src = sevenz::FileSource::open(archive.string());
    auto a = sevenz::read_archive(**src, c.password);
    ASSERT_TRUE(a.has_value()) << a.error().message;
    ASSERT_EQ(a->files.size(), members.size());
    EXPECT_FALSE(a->header_encrypted);
    for (const auto* name : {"big.txt", "small/s0.c", "small/s299.c"}) {
      // The three names are all in members, so the result can be dereferenced without comparing it
      // to end().
      auto m = std::find_if(members.begin(), members.end(),
                            [&](const Member& x) { return x.name == name; });
      EXPECT_TRUE(extract_with_7zz(archive, name, c.password) == m->data) << name;
    }
  }
}

// Blocks whose random stretches are stored in LZMA2's stored chunks between compressed ones,
// with and without encryption, pass 7zz and read back whole.
TEST(SevenzWriter, StoredStretchesBetweenCompressedOnesPass7zz) {
  // The first file holds two megabytes of text around one of random bytes. Its packed size must
  // stay below 1.5 MiB: the random part hardly shrinks, so both texts together have to fit in
  // about half a megabyte.
  const std::vector<Member> members = {
      {"mixed.bin", text_bytes(1u << 20, 1) + random_bytes(1u << 20, 2) + text_bytes(1u << 20, 3)},
      {"random.bin", random_bytes((5u << 20) + 5, 4)},
      {"short.bin", random_bytes(100'000, 5)},
  };
  struct Case {
    int preset;
    const char* password;
  };
  for (const Case& c : {Case{6, ""}, Case{1, "secret"}}) {
    SCOPED_TRACE(std::to_string(c.preset) + " " + c.password);
    TempDir dir;
    fs::path archive = dir.path() / "s.7z";
    pack_and_test(archive, c.preset, c.password, members);
    for (const auto& m : members)
      EXPECT_TRUE(extract_with_7zz(archive, m.name, c.password) == m.data) << m.name;

    auto src = sevenz::FileSource::open(archive.string());
    ASSERT_TRUE(src.has_value());
    auto parsed = sevenz::read_archive(**src, c.password);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    auto a = std::make_shared<const sevenz::Archive>(std::move(*parsed));
    // Every member here has data, so there is one folder for each, and the loop below covers them
    // all.
    ASSERT_EQ(a->folders.size(), members.size());
    for (std::uint32_t b = 0; b < a->folders.size(); ++b) {
      auto reader = sevenz::open_folder(*src, a, b, c.password);
      ASSERT_TRUE(reader.has_value()) << reader.error().message;
      auto next = (*reader)->next_file();
      // The outer value tells whether reading worked, the inner one whether the folder holds
      // another file; **next is then the index of that file, used here to find the matching
      // member.
      ASSERT_TRUE(next.has_value() && next->has_value());
      // One byte more than expected. With an exact buffer the last read would ask for zero bytes,
      // and a reader that delivers too much would go unnoticed.
      std::string got(members[**next].data.size() + 1, '\0');
      std::size_t have = 0;
      for (;;) {
        auto n =
            (*reader)->read(reinterpret_cast<std::uint8_t*>(got.data()) + have, got.size() - have);
        ASSERT_TRUE(n.has_value()) << n.error().message;
        if (*n == 0) break;
        have += *n;
      }
      got.resize(have);
      EXPECT_TRUE(got == members[**next].data) << members[**next].name;
    }
    // The text around the random megabyte is compressed.
    EXPECT_LT(a->pack_sizes[0], (1u << 20) + (1u << 19));
  }
}

// With no members, finish() is called straight after create(), and the result must still be an
// archive that both 7zz and the reader accept.
TEST(SevenzWriter, EmptyArchive) {
  TempDir dir;
  fs::path archive = dir.path() / "e.7z";
  write_archive(archive, {}, {});
  int st = 0;
  run("7zz t -bd " + quote(archive) + " >/dev/null 2>&1", &st);
  EXPECT_EQ(st, 0);
  auto src = sevenz::FileSource::open(archive.string());
  auto a = sevenz::read_archive(**src, "");
  ASSERT_TRUE(a.has_value());
  EXPECT_TRUE(a->files.empty());
}

}  // namespace
