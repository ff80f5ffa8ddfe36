#include "iso_reader.hpp"

#include <gtest/gtest.h>

#include "iso_fixtures.hpp"
#include "iso_image.hpp"

namespace isowell {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

struct Maker {
  const char* name;
  const char* command;  // image path and tree folder follow
  bool joliet;
};

const Maker MAKERS[] = {
    {"genisoimage -J", "genisoimage -quiet -D -J -joliet-long -o", true},
    {"xorriso -J", "xorriso -as mkisofs -quiet -D -J -joliet-long -o", true},
    {"genisoimage, primary names only", "genisoimage -quiet -D -o", false},
};

std::string read_all(const Image& image, const DirRecord& r) {
  std::string out(r.size, '\0');
  EXPECT_TRUE(image.reader().read(r, 0, {reinterpret_cast<std::uint8_t*>(out.data()), out.size()}));
  return out;
}

TEST(IsoReader, ImagesFromRealTools) {
  TempDir tmp;
  test::make_tree(tmp.path() / "tree");
  for (const Maker& m : MAKERS) {
    SCOPED_TRACE(m.name);
    const fs::path iso = tmp.path() / "image.iso";
    fs::remove(iso);
    ASSERT_TRUE(test::run(std::string(m.command) + " '" + iso.string() + "' '" +
                          (tmp.path() / "tree").string() + "' 2>/dev/null"));
    auto image = open_image(iso.string());
    ASSERT_TRUE(image);
    EXPECT_EQ(image->reader().joliet(), m.joliet);

    // Lookup ignores ASCII case and the ";1" suffix.
    auto readme = find_record(*image, "/docs/readme.txt");
    ASSERT_TRUE(readme && *readme);
    EXPECT_EQ(read_all(*image, **readme), "read me first\n");
    EXPECT_FALSE(find_record(*image, "/docs/readme.txt/x").value());
    EXPECT_FALSE(find_record(*image, "/nothing").value());

    auto root = image->reader().list(image->reader().root());
    ASSERT_TRUE(root);
    EXPECT_EQ((*root)[0].name, ".");
    EXPECT_EQ((*root)[1].name, "..");
    if (!m.joliet) continue;

    // Every file's bytes as bsdtar extracts them.
    for (const char* path : {"Zażółć gęślą jaźń – długa nazwa pliku.txt", "日本語のファイル名.txt",
                             "blob.bin", "empty.txt", "DOCS/A.TXT",
                             "level0/level1/level2/level3/level4/level5/level6/bottom.txt"}) {
      auto r = find_record(*image, std::string("/") + path);
      ASSERT_TRUE(r && *r) << path;
      EXPECT_EQ(read_all(*image, **r), test::bsdtar_member(iso, path)) << path;
    }
  }
}

TEST(IsoReader, NamesAndDamage) {
  EXPECT_EQ(strip_version_suffix("FILE.TXT;1;1"), "FILE.TXT");
  EXPECT_EQ(strip_version_suffix("FILE.TXT;2"), "FILE.TXT;2");
  EXPECT_EQ(strip_version_suffix("FILE."), "FILE.");
  EXPECT_TRUE(is_dot_entry(".") && is_dot_entry("..") && !is_dot_entry("..."));

  TempDir tmp;
  test::write_file(tmp.path() / "not.iso", std::string(40000, 'x'));
  auto bad = open_image((tmp.path() / "not.iso").string());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "failed to parse ISO image");
  auto missing = open_image((tmp.path() / "missing.iso").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "No such file or directory");

  // A directory record whose name runs past the record is refused, not read past.
  test::make_tree(tmp.path() / "tree");
  const fs::path iso = tmp.path() / "image.iso";
  ASSERT_TRUE(test::run("genisoimage -quiet -D -J -o '" + iso.string() + "' '" +
                        (tmp.path() / "tree").string() + "'"));
  auto image = open_image(iso.string());
  ASSERT_TRUE(image);
  const Extent root = image->reader().root().extents.front();
  {
    std::fstream f(iso, std::ios::in | std::ios::out | std::ios::binary);
    // The third record's name length, far beyond the record.
    f.seekp(static_cast<std::streamoff>(root.block * BLOCK_SIZE + 34 + 34 + 32));
    f.put('\xFF');
  }
  auto reopened = open_image(iso.string());
  ASSERT_TRUE(reopened);
  EXPECT_FALSE(reopened->reader().list(reopened->reader().root()));
}

// Names an image may carry that would not stay one path component: such records are never
// listed or found. The names are patched into a real image's Joliet tree.
TEST(IsoReader, UnsafeNamesAreHidden) {
  TempDir tmp;
  struct Case {
    const char* made;     // file name given to genisoimage
    std::string patched;  // the same name after patching, as the reader would decode it
  };
  const Case cases[] = {
      {"aXb.txt", "a/b.txt"},   {"cXd.txt", std::string("c\0d.txt", 7)}, {"XX", ".."}, {"X", "."},
      {"kept.txt", "kept.txt"},
  };
  for (const auto& c : cases)
    test::write_file(tmp.path() / "tree" / c.made, "data");
  const fs::path iso = tmp.path() / "image.iso";
  ASSERT_TRUE(test::run("genisoimage -quiet -D -J -o '" + iso.string() + "' '" +
                        (tmp.path() / "tree").string() + "'"));
  std::string bytes;
  {
    std::ifstream in(iso, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Joliet names are UCS-2 big endian: each character is a zero byte and the ASCII byte.
  auto ucs2 = [](std::string_view s) {
    std::string out;
    for (char ch : s) {
      out += '\0';
      out += ch;
    }
    return out;
  };
  for (const auto& c : cases) {
    const std::string from = ucs2(c.made), to = ucs2(c.patched);
    // The name is matched with its length byte in front, so "X" does not hit "XX".
    const std::string key = std::string(1, static_cast<char>(from.size())) + from;
    const auto at = bytes.find(key);
    ASSERT_NE(at, std::string::npos) << c.made;
    bytes.replace(at + 1, from.size(), to);
  }
  {
    std::ofstream out(iso, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  auto image = open_image(iso.string());
  ASSERT_TRUE(image);
  auto records = image->reader().list(image->reader().root());
  ASSERT_TRUE(records);
  std::vector<std::string> shown;
  for (const auto& r : *records)
    if (!is_hidden_record(r.name)) shown.push_back(r.name);
  EXPECT_EQ(shown, std::vector<std::string>{"kept.txt"});
  for (const char* path : {"/a", "/a/b.txt", "/..", "/kept.txt"}) {
    auto r = find_record(*image, path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->has_value(), std::string_view(path) == "/kept.txt") << path;
  }
  EXPECT_TRUE(is_hidden_record("..;1") && is_hidden_record(";1") && !is_hidden_record("...;1"));
}

}  // namespace
}  // namespace isowell
