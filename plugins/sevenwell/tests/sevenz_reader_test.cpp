// The 7z reader against archives made by 7zz: every member must read back as 7zz extracts it.
#include <gtest/gtest.h>

#include <map>

#include "sevenz/archive.hpp"
#include "sevenz_test_util.hpp"

using namespace sevenz_test;

namespace {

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
    fs::path out = dir.path() / name;
    int st = 0;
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
      auto next = (*reader)->next_file();
      EXPECT_TRUE(next.has_value()) << (next ? "" : next.error().message);
      if (!next || !*next) break;
      std::string got;
      std::uint8_t buf[10'000];
      for (;;) {
        auto n = (*reader)->read(buf, sizeof buf);
        EXPECT_TRUE(n.has_value()) << (n ? "" : n.error().message);
        if (!n || *n == 0) break;
        got.append(reinterpret_cast<char*>(buf), *n);
      }
      const auto& file = a->files[**next];
      EXPECT_EQ(got.size(), file.size) << file.name;
      EXPECT_TRUE(got == extract_with_7zz(archive, file.name, password))
          << archive << " " << file.name;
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
    EXPECT_EQ(check_all(archive, c.password), 5);
  }
}

TEST(SevenzReader, NamesDirectoriesAndEmptyFiles) {
  Fixture fx;
  auto archive = fx.make("t.7z", "-ms=on");
  auto src = sevenz::FileSource::open(archive.string());
  auto a = sevenz::read_archive(**src, "");
  ASSERT_TRUE(a.has_value());
  std::map<std::string, const sevenz::FileEntry*> by_name;
  for (const auto& f : a->files)
    by_name[f.name] = &f;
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
      std::string got(64, '\0');
      auto n = (*reader)->read(reinterpret_cast<std::uint8_t*>(got.data()), got.size());
      ASSERT_TRUE(n.has_value());
      got.resize(*n);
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
  EXPECT_EQ(first_failure(aes, ""), K::PasswordRequired);
  EXPECT_EQ(first_failure(aes, "nope"), K::WrongPassword);
  EXPECT_EQ(first_failure(he, ""), K::PasswordRequired);
  EXPECT_EQ(first_failure(he, "nope"), K::WrongPassword);

  auto plain = fx.make("plain.7z", "-m0=LZMA2 -ms=on");
  std::string bytes = read_file(plain);
  auto flip = [&](std::size_t at) {
    std::string b = bytes;
    b[at] = static_cast<char>(b[at] ^ 0x55);
    fs::path p = fx.dir.path() / ("flip" + std::to_string(at) + ".7z");
    write_file(p, b);
    return p;
  };
  // Signature, start header, packed data, header: each gives an error, never a crash.
  for (std::size_t at : {std::size_t{2}, std::size_t{14}, std::size_t{100}, bytes.size() - 10}) {
    SCOPED_TRACE(at);
    K k = first_failure(flip(at), "");
    EXPECT_TRUE(k == K::Corrupt || k == K::Data) << static_cast<int>(k);
  }
  // Truncated archives.
  for (std::size_t len : {std::size_t{0}, std::size_t{31}, bytes.size() / 2, bytes.size() - 1}) {
    fs::path p = fx.dir.path() / "cut.7z";
    write_file(p, bytes.substr(0, len));
    EXPECT_NE(first_failure(p, ""), K::Io) << len;
  }
}

}  // namespace
