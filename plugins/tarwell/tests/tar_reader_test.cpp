/*
 * Reads archives made by GNU tar and bsdtar and checks names, types, sizes, links, times and data,
 * then does the same with damaged and edited archives. SourceTree builds the folder to pack, and a
 * Maker holds a shell command that packs it in one dialect. The expected data comes from GNU tar's
 * own extraction, not from the source files. The last test feeds parse_tar_number raw header
 * fields without an archive.
 */
#include "tar_reader.hpp"

#include <gtest/gtest.h>

#include <map>

#include "test_support.hpp"

namespace tarwell {
namespace {

using test::q;
using test::sh;
using test::sh_out;

// A small tree with every kind of member the reader must handle.
struct SourceTree {
  // Members are initialised in this order, and the later ones use the earlier ones, so dir must
  // stay first and long_dir before long_name.
  test::TempDir dir;
  std::string root = dir / "src";
  std::string long_dir = "long/" + std::string(60, 'x');
  // 5 + 60 + 1 + 90 + 4 = 160 bytes, more than the 100 bytes of a header's name field, so the
  // tools must store it in an extra record.
  std::string long_name = long_dir + "/" + std::string(90, 'y') + ".txt";

  SourceTree() {
    EXPECT_EQ(sh("mkdir -p " + q(root + "/docs/sub") + " " + q(root + "/" + long_dir)), 0);
    test::write_file(root + "/docs/a.txt", test::pattern(1000, 1));
    test::write_file(root + "/docs/sub/b.bin", test::pattern(600000, 2));
    test::write_file(root + "/" + long_name, "long name contents");
    test::write_file(root + "/empty.txt", "");
    test::write_file(root + "/old.txt", "from the sixties");
    test::write_file(root + "/bad\xff.txt", "odd name");
    // The file is 3000000 bytes with text at 0, at 1048576 and in its last four bytes, and holes
    // between. Without conv=notrunc each dd would cut the file at its write position. The date
    // before 1970 gives old.txt a negative time.
    EXPECT_EQ(sh("cd " + q(root) +
                 " && truncate -s 3000000 sparse.img && printf HEAD | dd of=sparse.img "
                 "conv=notrunc 2>/dev/null"
                 " && printf MID | dd of=sparse.img bs=1 seek=1048576 conv=notrunc 2>/dev/null"
                 " && printf TAIL | dd of=sparse.img bs=1 seek=2999996 conv=notrunc 2>/dev/null"
                 " && ln docs/a.txt hard.txt && ln -s docs/a.txt link"
                 " && touch -d '1960-05-01 00:00:00 UTC' old.txt"),
              0);
  }
};

// The command runs in the same shell that sets OUT, so it can expand the variable without an
// export.
struct Maker {
  const char* name;
  std::string command;  // archives ./ of the source folder into $OUT
  bool sparse;          // stores sparse.img as a sparse member
};

const Maker MAKERS[] = {
    {"gnu", "tar --format=gnu -S -cf \"$OUT\" .", true},
    {"pax", "tar --format=pax -S -cf \"$OUT\" .", true},
    {"pax-sparse-0.1", "tar --format=pax -S --sparse-version=0.1 -cf \"$OUT\" .", true},
    {"gnu-big-ids", "tar --format=gnu --owner=big:3000000 --group=big:3000000 -cf \"$OUT\" .",
     false},
    {"bsdtar", "bsdtar -cf \"$OUT\" . 2>/dev/null", true},
};

// Archiving "." stores "./docs/a.txt" where other tools may store "docs/a.txt"; both become
// "docs/a.txt" for lookups.
std::string strip_dot(std::string path) {
  return path.starts_with("./") ? path.substr(2) : path;
}

TEST(TarReader, ReadsArchivesOfRealToolsInEveryCompression) {
  SourceTree tree;
  for (const Maker& maker : MAKERS) {
    SCOPED_TRACE(maker.name);
    std::string plain = tree.dir / (std::string(maker.name) + ".tar");
    // The archive goes beside the source folder and not into it, so it cannot pack itself.
    ASSERT_EQ(sh("cd " + q(tree.root) + " && OUT=" + q(plain) + " && " + maker.command), 0);
    auto members = test::read_archive(plain, Compression::None);
    // Holds pointers into members, which must stay unchanged while the map is in use.
    std::map<std::string, const test::ReadMember*> by_path;
    for (const auto& m : members)
      by_path[strip_dot(m.member.path)] = &m;

    // Every regular member's data equals what GNU tar extracts.
    int regular = 0;
    for (const auto& m : members) {
      // Hard links, symbolic links and folders carry no data of their own. 'S' is GNU tar's type
      // for a sparse file.
      if (m.member.type != '0' && m.member.type != 'S') continue;
      ++regular;
      EXPECT_EQ(m.data.size(), m.member.size) << m.member.path;
      EXPECT_EQ(m.data, sh_out("tar -xOf " + q(plain) + " " + q(m.member.path) + " 2>/dev/null"))
          << m.member.path;
    }
    // Seven files have data members: one of the hard.txt and docs/a.txt pair, b.bin, the long
    // name, empty.txt, old.txt, the odd name and sparse.img. The count also proves that the loop
    // above compared something.
    EXPECT_GE(regular, 7);
    ASSERT_TRUE(by_path.contains(tree.long_name));
    ASSERT_TRUE(by_path.contains("bad\xff.txt"));
    // The lookups below use operator[], which would insert a null pointer for a missing name.
    ASSERT_TRUE(by_path.contains("sparse.img"));
    // The size is the expanded one, holes included, whether or not the member is stored as sparse.
    EXPECT_EQ(by_path["sparse.img"]->member.size, 3000000u);
    EXPECT_EQ(by_path["sparse.img"]->member.sparse, maker.sparse);
    // Whichever of the two names comes second links to the first.
    const auto& hard = by_path["hard.txt"]->member;
    const auto& target = by_path["docs/a.txt"]->member;
    const auto& link_member = hard.type == '1' ? hard : target;
    EXPECT_EQ(link_member.type, '1');
    EXPECT_EQ(strip_dot(link_member.link_path), hard.type == '1' ? "docs/a.txt" : "hard.txt");
    EXPECT_EQ(strip_dot(by_path["link"]->member.link_path), "docs/a.txt");
    // Tools may store a folder with or without the final slash. A missing "docs/" gives a null
    // pointer, which selects the other spelling.
    EXPECT_EQ(by_path["docs/"] ? by_path["docs/"]->member.type : by_path["docs"]->member.type, '5');
    if (std::string(maker.name) != "bsdtar") {
      EXPECT_LT(*by_path["old.txt"]->member.mtime, 0);
    }

    // The compressed forms yield the same members and data.
    for (Compression c : test::ALL_COMPRESSIONS) {
      if (c == Compression::None) continue;
      // Drops the ".tar" that plain already ends in, so "gnu.tar" becomes "gnu.tar.zst" and not
      // "gnu.tar.tar.zst".
      std::string packed = plain + test::archive_suffix(c).substr(4);
      ASSERT_EQ(sh(test::compress_command(c) + " " + q(plain) + " > " + q(packed)), 0);
      auto again = test::read_archive(packed, c);
      ASSERT_EQ(again.size(), members.size()) << int(c);
      for (std::size_t i = 0; i < members.size(); ++i) {
        EXPECT_EQ(again[i].member.path, members[i].member.path);
        EXPECT_EQ(again[i].data, members[i].data) << members[i].member.path;
      }
    }
  }
}

TEST(TarReader, PlainMembersReportWhereTheirDataLies) {
  SourceTree tree;
  std::string plain = tree.dir / "x.tar";
  ASSERT_EQ(sh("cd " + q(tree.root) + " && tar --format=gnu -cf " + q(plain) + " docs"), 0);
  std::string bytes = test::read_file(plain);
  for (const auto& m : test::read_archive(plain, Compression::None)) {
    if (m.member.type != '0') continue;
    // In an uncompressed archive of plain members, data_position is an offset into the archive
    // file, so the same bytes can be cut straight from it.
    EXPECT_EQ(bytes.substr(m.member.data_position, m.member.size), m.data);
  }
}

TEST(TarReader, DamagedArchivesAreErrors) {
  SourceTree tree;
  std::string plain = tree.dir / "x.tar";
  ASSERT_EQ(sh("cd " + q(tree.root) + " && tar --format=gnu -cf " + q(plain) + " docs"), 0);
  std::string bytes = test::read_file(plain);

  // Walks the headers without asking for data and returns the first error text, or "end" when the
  // archive finishes cleanly.
  auto first_error = [&](const std::string& content) {
    std::string path = tree.dir / "damaged.tar";
    test::write_file(path, content);
    auto file = FileSource::open(path);
    TarReader reader(*file);
    for (;;) {
      auto m = reader.next();
      if (!m) return m.error();
      if (!*m) return std::string("end");
    }
  };
  EXPECT_EQ(first_error(bytes.substr(0, 512 + 100)),
            "unexpected end of archive");  // cut inside data
  std::string bad = bytes;
  // Byte 10 lies in the name field. Flipping its lowest bit changes the sum of the header bytes by
  // one, so the stored checksum no longer fits.
  bad[10] ^= 1;
  EXPECT_EQ(first_error(bad), "invalid tar header checksum");
  // The end of the data at a header boundary ends the archive without zero blocks.
  auto members = test::read_archive(plain, Compression::None);
  // Data fills whole blocks, so the size is rounded up: 1000 bytes take (1000 + 511) / 512 = 2
  // blocks, or 1024 bytes.
  std::uint64_t end =
      members.back().member.data_position + ((members.back().member.size + 511) / 512) * 512;
  EXPECT_EQ(first_error(bytes.substr(0, end)), "end");
}

// A PAX name ends at its first NUL byte, as every other name field of a header does.
TEST(TarReader, PaxNamesEndAtANulByte) {
  test::TempDir dir;
  // Both names are longer than 100 bytes, which makes tar write them as PAX records. The X marks
  // the byte that is replaced later.
  const std::string name = "nulXme" + std::string(110, 'z') + ".txt";
  const std::string target = "tgtXet" + std::string(110, 't');
  test::write_file(dir / name, "data");
  ASSERT_EQ(sh("cd " + q(dir.path()) + " && ln -s " + q(target) + " link && tar --format=pax " +
               "-cf x.tar " + q(name) + " link"),
            0);
  std::string bytes = test::read_file(dir / "x.tar");
  for (const std::string& text : {"path=" + name, "linkpath=" + target}) {
    auto at = bytes.find(text);
    ASSERT_NE(at, std::string::npos) << text;
    // Overwriting one byte keeps the record's stated length right, and the header checksum does
    // not cover record data, so the archive stays valid.
    bytes[at + text.find('X')] = '\0';
  }
  test::write_file(dir / "x.tar", bytes);
  auto members = test::read_archive(dir / "x.tar", Compression::None);
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0].member.path, "nul");
  EXPECT_EQ(members[0].data, "data");
  EXPECT_EQ(members[1].member.path, "link");
  EXPECT_EQ(members[1].member.link_path, "tgt");
}

TEST(TarNumber, ParsesOctalAndBase256) {
  auto parse = [](std::initializer_list<std::uint8_t> bytes) {
    std::vector<std::uint8_t> v(bytes);
    return parse_tar_number(v);
  };
  EXPECT_EQ(parse({'0', '0', '0', '0', '6', '4', '4', 0}), 0644);
  EXPECT_EQ(parse({' ', ' ', '1', '7', ' ', 0}), 017);
  // A field of NUL bytes holds no number, which differs from zero.
  EXPECT_EQ(parse({0, 0, 0, 0}), std::nullopt);
  EXPECT_EQ(parse({'9', 0}), std::nullopt);
  // 8 GiB + 1 in a 12-byte base-256 field.
  EXPECT_EQ(parse({0x80, 0, 0, 0, 0, 0, 0, 0x02, 0, 0, 0, 0x01}), 8589934593LL);
  // -1 and -315619200 (1960-01-01) as two's complement.
  EXPECT_EQ(parse({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}), -1);
  // The last four bytes, 0xed300880, are 3979348096; less 2^32 that is -315619200.
  EXPECT_EQ(parse({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xed, 0x30, 0x08, 0x80}),
            -315619200LL);
  // The low eight bytes are zero here, so cutting the value to 64 bits would wrongly give 0.
  EXPECT_EQ(parse({0x80, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), std::nullopt);  // beyond 63 bits
}

}  // namespace
}  // namespace tarwell
