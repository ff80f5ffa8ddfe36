// Drives the real tarwell program through the test kit's plugin host: an abstract socket, the
// wire protocol, archives made by GNU tar and bsdtar.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>

#include <plugin_protocol/wire.hpp>

#include "tar_handler.hpp"
#include "test_support.hpp"
#include "testkit/testkit.hpp"

namespace tarwell {
namespace {

namespace pp = plugin_protocol;
namespace op = plugin_protocol::op;
namespace reply = plugin_protocol::reply;
using test::q;
using test::sh;
using test::sh_out;

const std::string TARWELL = std::string(PLIMBAR_PLUGIN_DIR) + "/tarwell/tarwell";

// One tarwell process on the kit's plugin host, answering one request at a time.
class Host {
 public:
  // A failed start is recorded and leaves host_ empty. A constructor cannot use the ASSERT macros,
  // so call copes with the empty host.
  explicit Host(const std::string& archive) {
    // 30 s: a request that hangs fails the test instead of blocking it.
    auto started = testkit::TestHost::start(TARWELL, {archive}, {}, std::chrono::seconds(30));
    if (!started) {
      ADD_FAILURE() << started.error();
      return;
    }
    host_.emplace(std::move(*started));
    hello_ = host_->hello();
  }

  pp::Reply call(pp::Op o) {
    progress.clear();
    if (!host_) return reply::Error{pp::ErrorCode::Other, "<not started>"};
    auto r = host_->call(std::move(o));
    // Taken before the reply is checked, so progress describes the latest call even when that call
    // failed.
    progress = host_->progress();
    if (!r) {
      ADD_FAILURE() << r.error();
      return reply::Error{pp::ErrorCode::Other, "<no response>"};
    }
    return std::move(*r);
  }

  // Whole data of a member through a read stream.
  std::string stream(const std::string& path) {
    // Problems come back as text in the result, so a plain comparison with the expected contents
    // fails and shows them.
    auto opened = call(op::OpenStream{path});
    if (!std::holds_alternative<reply::StreamId>(opened)) return "<open failed>";
    return drain(std::get<reply::StreamId>(opened).id);
  }
  // Reads until an empty chunk, which marks the end. An error is appended after the bytes already
  // received. chunk_sizes is not cleared here, so it grows over all the streams of one Host.
  std::string drain(std::uint64_t id) {
    std::string out;
    for (;;) {
      auto r = call(op::ReadStream{id});
      if (auto* e = std::get_if<reply::Error>(&r)) return out + "<error: " + e->message + ">";
      auto& bytes = std::get<reply::Bytes>(r).data;
      if (bytes.empty()) return out;
      chunk_sizes.push_back(bytes.size());
      out.append(bytes.begin(), bytes.end());
    }
  }

  pp::Hello hello_;
  std::vector<pp::Progress> progress;
  std::vector<std::size_t> chunk_sizes;

 private:
  std::optional<testkit::TestHost> host_;
};

using testkit::bytes_of;
using testkit::error_of;
using testkit::names_of;

// Source tree and archives of it in every compression.
struct Archives {
  // Declared first because src is built from it.
  test::TempDir dir;
  std::string src = dir / "src";
  std::map<std::string, std::string> data;  // member path -> contents

  // Builds the tree, packs it as x.tar, appends a second dup.txt and then compresses the result.
  // data follows along and ends up holding what the plugin must serve for each path.
  Archives() {
    EXPECT_EQ(
        sh("mkdir -p " + q(src + "/docs/sub") + " " + q(src + "/zeta") + " " + q(dir / "later")),
        0);
    add("docs/a.txt", test::pattern(1000, 1));
    add("docs/sub/b.bin", test::pattern(600000, 2));
    add("dup.txt", "first copy");
    add("zeta/" + std::string(120, 'z') + ".txt", "long named");
    EXPECT_EQ(
        sh("cd " + q(src) + " && ln docs/a.txt hard.txt && ln -s docs/a.txt link" +
           " && truncate -s 2000000 sparse.img && printf MID | dd of=sparse.img bs=1 seek=1000000 "
           "conv=notrunc 2>/dev/null"),
        0);
    // A hard link has no data of its own in a TAR, yet reading it must give the contents of the
    // file it links to.
    data["hard.txt"] = data["docs/a.txt"];
    // Read through the file system, which fills the holes with zeros, as the plugin has to.
    data["sparse.img"] = test::read_file(src + "/sparse.img");
    // A later member with a name already used: the index and every read show the later one.
    test::write_file(dir / "later/dup.txt", "second copy, longer");
    // tar can append only to an uncompressed archive, so this must come before the compression
    // below.
    EXPECT_EQ(sh("cd " + q(src) + " && tar --format=gnu -S -cf " + q(dir / "x.tar") +
                 " . && tar -rf " + q(dir / "x.tar") + " -C " + q(dir / "later") + " dup.txt"),
              0);
    data["dup.txt"] = "second copy, longer";
    for (Compression c : test::ALL_COMPRESSIONS) {
      if (c == Compression::None) continue;
      EXPECT_EQ(sh(test::compress_command(c) + " " + q(dir / "x.tar") + " > " + q(path(c))), 0);
    }
  }
  void add(const std::string& name, const std::string& contents) {
    test::write_file(src + "/" + name, contents);
    data[name] = contents;
  }
  std::string path(Compression c) const { return dir / ("x" + test::archive_suffix(c)); }
};

TEST(TarwellPlugin, ServesEveryCompressionAsAFolder) {
  Archives a;
  for (Compression c : test::ALL_COMPRESSIONS) {
    SCOPED_TRACE(a.path(c));
    Host host(a.path(c));
    EXPECT_EQ(host.hello_.id, "tar");
    auto caps = std::get<reply::Caps>(host.call(op::Caps{})).caps;
    EXPECT_FALSE(caps.random_read);  // a sparse member or compression: no cheap ranges
    EXPECT_TRUE(caps.read_stream && caps.local_transfer && caps.stat_tree);
    EXPECT_FALSE(caps.writable || caps.add_local);

    // The two stored dup.txt members show as one entry. Folders are listed with a final slash by
    // names_of.
    EXPECT_EQ(
        names_of(host.call(op::ListDir{"/"})),
        (std::vector<std::string>{"docs/", "dup.txt", "hard.txt", "link", "sparse.img", "zeta/"}));
    EXPECT_EQ(names_of(host.call(op::ListDir{"docs/"})),
              (std::vector<std::string>{"a.txt", "sub/"}));
    auto link = std::get<reply::Entry>(host.call(op::Stat{"/link"})).entry;
    // A symbolic link is served as an empty ordinary file, so a client that copies the tree does
    // not create or follow a link.
    EXPECT_FALSE(link.is_symlink);
    EXPECT_EQ(link.size, 0u);
    auto hard = std::get<reply::Entry>(host.call(op::Stat{"/hard.txt"})).entry;
    // The size is that of the link's target.
    EXPECT_EQ(hard.size, 1000u);
    EXPECT_EQ(std::get<reply::Entry>(host.call(op::Stat{"/dup.txt"})).entry.size,
              a.data["dup.txt"].size());

    for (const auto& [path, contents] : a.data) {
      // The keys have no leading slash while the stream request adds one, so both spellings are
      // covered.
      EXPECT_EQ(bytes_of(host.call(op::Read{path, 10'000'000})), contents) << path;
      EXPECT_EQ(host.stream("/" + path), contents) << path;
    }
    auto tree = std::get<reply::TreeStats>(host.call(op::StatTree{"/docs"}));
    // 1000 + 600000 bytes for a.txt and b.bin; the folder docs/sub adds nothing.
    EXPECT_EQ(tree.total_bytes, 601000u);
    EXPECT_EQ(tree.file_count, 2u);

    // A download of 50 bytes at offset 100, twice: the second keeps the bytes before it.
    std::string local = a.dir / "download.bin";
    test::write_file(local, std::string(200, '#'));
    EXPECT_TRUE(std::holds_alternative<reply::Ok>(
        host.call(op::Download{"/docs/sub/b.bin", local, 100, 50})));
    // Bytes 100 to 149 of the member land at the same offsets of the local file. The 50 bytes
    // behind them survive too, so a bounded download does not shorten the file.
    EXPECT_EQ(
        test::read_file(local),
        std::string(100, '#') + a.data["docs/sub/b.bin"].substr(100, 50) + std::string(50, '#'));
    // A length of UINT64_MAX means up to the member's end.
    EXPECT_TRUE(std::holds_alternative<reply::Ok>(
        host.call(op::Download{"/hard.txt", local, 0, UINT64_MAX})));
    EXPECT_EQ(test::read_file(local), a.data["docs/a.txt"]);
  }
}

TEST(TarwellPlugin, MembersMatchWhatGnuTarExtracts) {
  Archives a;
  Host host(a.path(Compression::Zstd));
  // The appended dup.txt is stored without the "./" of the others.
  for (const char* member : {"./docs/sub/b.bin", "./sparse.img", "./hard.txt", "dup.txt"}) {
    // Drops the "./" that tar needs to find the stored name: "./hard.txt" is asked for as
    // "hard.txt". tar takes names literally, so "dup.txt" picks just the appended copy and not
    // "./dup.txt".
    std::string path = std::string(member).substr(member[0] == '.' ? 2 : 0);
    EXPECT_EQ(bytes_of(host.call(op::Read{path, 10'000'000})),
              sh_out("tar -xOf " + q(a.dir / "x.tar") + " " + member + " 2>/dev/null"))
        << member;
  }
}

TEST(TarwellPlugin, RequestErrorsAndRefusals) {
  Archives a;
  // Packed without -S and without compression, so members lie in the file as they are and ranges
  // are cheap, unlike in the archives of the other tests.
  ASSERT_EQ(sh("cd " + q(a.src) + " && tar -cf " + q(a.dir / "plain.tar") + " docs"), 0);
  Host host(a.dir / "plain.tar");
  EXPECT_TRUE(std::get<reply::Caps>(host.call(op::Caps{})).caps.random_read);
  struct Case {
    pp::Op request;
    pp::ErrorCode code;
    std::string message;
  };
  // The messages are part of the contract and are compared whole. They mostly repeat the path as
  // the request spelled it, as in "nope//x", but a final slash can be dropped, as in "/docs/./".
  const Case cases[] = {
      {op::ListDir{"/docs/./"}, pp::ErrorCode::WrongType, "not a directory: /docs/."},
      {op::ListDir{"/docs/a.txt"}, pp::ErrorCode::WrongType, "not a directory: /docs/a.txt"},
      {op::Stat{"nope//x"}, pp::ErrorCode::NotFound, "stat: not found: nope//x"},
      {op::Read{"/docs", 10}, pp::ErrorCode::WrongType, "is a directory: /docs"},
      {op::Read{"/nope", 10}, pp::ErrorCode::NotFound, "no such file: /nope"},
      {op::Read{"/docs/a.txt", 999}, pp::ErrorCode::TooLarge, "1000 bytes exceeds cap 999"},
      {op::OpenStream{"/docs/sub"}, pp::ErrorCode::WrongType, "is a directory: /docs/sub"},
      {op::StatTree{"/nope"}, pp::ErrorCode::NotFound, "no such path: /nope"},
      {op::ReadStream{77}, pp::ErrorCode::Other, "unknown stream 77"},
      {op::Mkdir{"/x"}, pp::ErrorCode::ReadOnly,
       "tar archives are read-only; use pack to create a new archive"},
      {op::Upload{"/etc/hosts", "/x", 0, 1}, pp::ErrorCode::ReadOnly,
       "tar archives are read-only; use pack to create a new archive"},
      {op::WriteChunk{"/x", 0, {}}, pp::ErrorCode::Unsupported, "write_chunk not supported"},
      {op::AddLocal{}, pp::ErrorCode::Unsupported, "add_local not supported"},
      {op::Render{}, pp::ErrorCode::Unsupported, "this is a VFS plugin and does not render"},
  };
  for (const Case& c : cases) {
    auto e = error_of(host.call(c.request));
    EXPECT_EQ(e.code, c.code) << c.message;
    EXPECT_EQ(e.message, c.message);
  }
  // The cap is inclusive: 1000 bytes pass with a cap of 1000 and were refused with 999. A refused
  // read gives no partial data.
  EXPECT_EQ(bytes_of(host.call(op::Read{"/docs/a.txt", 1000})), a.data["docs/a.txt"]);
  // A range running past the end is shortened: from 990 just ten bytes remain. The next check
  // starts exactly at the end and gets an empty answer, not an error.
  EXPECT_EQ(bytes_of(host.call(op::ReadRange{"/docs/a.txt", 990, 100})),
            a.data["docs/a.txt"].substr(990));
  EXPECT_EQ(bytes_of(host.call(op::ReadRange{"/docs/a.txt", 1000, 100})), "");
  // Closing an unknown stream succeeds, while reading one is an error, as the table above shows.
  EXPECT_TRUE(std::holds_alternative<reply::Ok>(host.call(op::CloseStream{12345})));
  // A download starting at or past the end creates the file and writes nothing.
  const std::string beyond = a.dir / "beyond.bin";
  EXPECT_TRUE(
      std::holds_alternative<reply::Ok>(host.call(op::Download{"/docs/a.txt", beyond, 1000, 10})));
  EXPECT_TRUE(std::filesystem::exists(beyond));
  EXPECT_EQ(std::filesystem::file_size(beyond), 0u);
  // A device has no length to cut: a download into it just writes.
  EXPECT_TRUE(std::holds_alternative<reply::Ok>(
      host.call(op::Download{"/docs/a.txt", "/dev/null", 0, UINT64_MAX})));
  // A 600,000-byte member streams as 262,144 + 262,144 + 75,712 bytes.
  EXPECT_EQ(host.stream("/docs/sub/b.bin"), a.data["docs/sub/b.bin"]);
  // No stream was drained through this host before, so the list holds the chunks of this one
  // member.
  EXPECT_EQ(host.chunk_sizes, (std::vector<std::size_t>{262144, 262144, 75712}));

  Host gz(a.path(Compression::Gzip));
  // With compression a range would mean decoding from the start, so the request is refused.
  // Clients can see this beforehand in caps.random_read.
  EXPECT_EQ(error_of(gz.call(op::ReadRange{"/docs/a.txt", 0, 1})).message,
            "no random access to this entry");
}

TEST(TarwellPlugin, ReadsAnswerNoMoreThanOneReplyCarries) {
  test::TempDir dir;
  // 64 MiB of data: more than one reply carries (64 MiB less 64 KiB), whatever the cap.
  ASSERT_EQ(
      sh("cd " + q(dir.path().string()) + " && truncate -s 64M big.bin && printf end >> big.bin" +
         " && tar --format=gnu -cf plain.tar big.bin"),
      0);
  Host host(dir / "plain.tar");
  struct Case {
    pp::Op request;
    std::string message;
  };
  // The member has 67108864 + 3 bytes and the bound is 67108864 - 65536 = 67043328. The first two
  // cases are measured by what the member can deliver, the third by a length just one byte over
  // the bound.
  const Case cases[] = {
      {op::Read{"/big.bin", UINT64_MAX}, "67108867 bytes exceeds cap 67043328"},
      {op::ReadRange{"/big.bin", 0, UINT64_MAX}, "67108867 bytes exceeds cap 67043328"},
      {op::ReadRange{"/big.bin", 1, 67043329}, "67043329 bytes exceeds cap 67043328"},
  };
  for (const Case& c : cases) {
    auto e = error_of(host.call(c.request));
    EXPECT_EQ(e.code, pp::ErrorCode::TooLarge) << c.message;
    EXPECT_EQ(e.message, c.message);
  }
  // A window within the bound is served, up to the member's end.
  EXPECT_EQ(bytes_of(host.call(op::ReadRange{"/big.bin", 67108864 - 2, UINT64_MAX})),
            std::string("\0\0end", 5));
}

// A broken archive fails the requests that need its index, but capabilities and the read-only
// refusal still work. A file that does not exist counts as an empty archive, because a pack starts
// the plugin on a target yet to be made.
TEST(TarwellPlugin, BrokenAndMissingArchives) {
  test::TempDir dir;
  test::write_file(dir / "a", test::pattern(300000, 5));
  // The pattern must pack into more than 5000 bytes for the cut to damage the stream.
  ASSERT_EQ(sh("cd " + q(dir.path()) + " && tar -cf - a | xz -c | head -c 5000 > cut.tar.xz"), 0);
  Host cut(dir / "cut.tar.xz");
  EXPECT_TRUE(error_of(cut.call(op::ListDir{"/"})).message.starts_with("error reading header: "));
  EXPECT_TRUE(std::holds_alternative<reply::Caps>(cut.call(op::Caps{})));
  EXPECT_EQ(error_of(cut.call(op::Mkdir{"/x"})).code, pp::ErrorCode::ReadOnly);

  Host missing(dir / "new.tar");
  EXPECT_TRUE(names_of(missing.call(op::ListDir{"/"})).empty());
  EXPECT_TRUE(std::get<reply::Caps>(missing.call(op::Caps{})).caps.random_read);
}

TEST(TarwellPlugin, IndexShowsNamesModesAndFoldersAsStored) {
  test::TempDir dir;
  const std::string src = dir / "src";
  ASSERT_EQ(sh("mkdir -p " + q(src + "/docs/sub") + " " + q(src + "/b")), 0);
  test::write_file(src + "/docs/a.txt", "aaaaaaaaaa");
  test::write_file(src + "/docs/sub/b.txt", std::string(20, 'b'));
  test::write_file(src + "/B", "B");
  test::write_file(src + "/bad\xff.txt", "odd");
  test::write_file(src + "/setuid", "s");
  // Files only (no folder members) except the folder b; set-user-id on one file.
  ASSERT_EQ(sh("cd " + q(src) + " && chmod 4755 setuid && tar --format=gnu --no-recursion " +
               "-cf ../x.tar docs/a.txt docs/sub/b.txt b B bad$(printf '\\377').txt setuid"),
            0);
  Host host(dir / "x.tar");
  auto root = host.call(op::ListDir{"/"});
  // Names sort by byte value, so "B" comes before "b". The byte that is not valid UTF-8 is shown
  // as the replacement character U+FFFD.
  EXPECT_EQ(names_of(root),
            (std::vector<std::string>{"B", "b/", "bad\xEF\xBF\xBD.txt", "docs/", "setuid"}));
  for (const auto& e : std::get<reply::Entries>(root).entries) {
    if (e.name == "setuid") {
      // The file was stored with mode 4755; the set-user-id bit is not passed on.
      EXPECT_EQ(e.mode, 0755u);
    }
    if (e.name == "docs") {
      // A folder without a member gets this default mode and no time, since the archive states
      // neither.
      EXPECT_EQ(e.mode, 0755u);
      EXPECT_FALSE(e.mtime.has_value()) << "known only from its members";
    }
    if (e.name == "b") {
      EXPECT_TRUE(e.mtime.has_value());
    }
  }
  for (const char* spelling : {"/docs/", "docs", "/docs"}) {
    EXPECT_EQ(names_of(host.call(op::ListDir{spelling})),
              (std::vector<std::string>{"a.txt", "sub/"}))
        << spelling;
  }
  // The name as listed must also open the member, although the archive stores other bytes.
  EXPECT_EQ(bytes_of(host.call(op::Read{"/bad\xEF\xBF\xBD.txt", 10})), "odd");
  auto top = std::get<reply::Entry>(host.call(op::Stat{"/"})).entry;
  // The root has no stored member, so its entry is made up, with an empty name.
  EXPECT_EQ(top.name, "");
  EXPECT_TRUE(top.is_dir);
  EXPECT_EQ(top.mode, 0755u);
  EXPECT_EQ(top.size, 0u);
  auto tree = std::get<reply::TreeStats>(host.call(op::StatTree{"/"}));
  // The order is docs/a.txt, docs/sub/b.txt, B, the odd name and setuid. Folders count neither as
  // bytes nor as files.
  EXPECT_EQ(tree.total_bytes, 10u + 20u + 1u + 3u + 1u);
  EXPECT_EQ(tree.file_count, 5u);
  // The two messages differ by design of the index: docs has no member of its own, while b does.
  EXPECT_EQ(error_of(host.call(op::Read{"/docs", 10})).message, "no such file: /docs");
  EXPECT_EQ(error_of(host.call(op::Read{"/b", 10})).message, "is a directory: /b");
}

TEST(TarwellPlugin, MultiMemberGzipIsReadToTheEnd) {
  Archives a;
  // The first half of the TAR in one gzip member, the rest in another.
  const std::string tar = a.dir / "x.tar";
  // tail counts from 1, so +300001 goes on right behind the first 300000 bytes. The split falls
  // inside the 600000-byte b.bin, and dup.txt lies wholly in the second part.
  ASSERT_EQ(sh("cd " + q(a.dir.path()) +
               " && head -c 300000 x.tar | gzip -c > two.tgz && tail -c +300001 x.tar | gzip "
               "-c >> two.tgz"),
            0);
  Host host(a.dir / "two.tgz");
  EXPECT_EQ(names_of(host.call(op::ListDir{"/"})).size(), 6u);
  EXPECT_EQ(bytes_of(host.call(op::Read{"/dup.txt", 100})), a.data["dup.txt"]);
  EXPECT_EQ(host.stream("/docs/sub/b.bin"), a.data["docs/sub/b.bin"]);
}

// The host handles one request at a time, so a pass that waited for an unread stream would block
// for good. The time limit in Host turns such a hang into a failure.
TEST(TarwellPlugin, StreamsOfOnePassNeverDeadlock) {
  test::TempDir dir;
  const std::string big = test::pattern(3'000'000, 9), small = "small member";
  test::write_file(dir / "m0", "zero");
  test::write_file(dir / "m1", big);
  test::write_file(dir / "m2", small);
  ASSERT_EQ(sh("cd " + q(dir.path()) + " && tar -czf x.tar.gz m0 m1 m2"), 0);
  Host host(dir / "x.tar.gz");
  // m1 holds more than its channel takes; reading m2 first must not wait for m1's reader.
  auto s1 = std::get<reply::StreamId>(host.call(op::OpenStream{"/m1"})).id;
  auto s2 = std::get<reply::StreamId>(host.call(op::OpenStream{"/m2"})).id;
  // m2 lies behind m1 in the archive and is read to its end while m1 is still unread.
  EXPECT_EQ(host.drain(s2), small);
  std::string local = dir / "m2.out";
  EXPECT_TRUE(std::holds_alternative<reply::Ok>(host.call(op::Download{"/m2", local, 0, 100})));
  EXPECT_EQ(test::read_file(local), small);
  // The stream of m1 must still be whole after other requests were served in between.
  EXPECT_EQ(host.drain(s1), big);
  // Requests in archive order share one pass; a request behind the pass starts another.
  auto t0 = std::get<reply::StreamId>(host.call(op::OpenStream{"/m0"})).id;
  auto t2 = std::get<reply::StreamId>(host.call(op::OpenStream{"/m2"})).id;
  // m1 is asked for after m2, so the pass that serves m2 cannot also give m1, and the order of
  // draining must not matter.
  auto t1 = std::get<reply::StreamId>(host.call(op::OpenStream{"/m1"})).id;
  EXPECT_EQ(host.drain(t0), "zero");
  EXPECT_EQ(host.drain(t1), big);
  EXPECT_EQ(host.drain(t2), small);
  // A closed unread stream lets the pass go on to the next member.
  auto c1 = std::get<reply::StreamId>(host.call(op::OpenStream{"/m1"})).id;
  auto c2 = std::get<reply::StreamId>(host.call(op::OpenStream{"/m2"})).id;
  // c1 is not drained, so the close has to release whatever waits for its reader.
  host.call(op::CloseStream{c1});
  EXPECT_EQ(host.drain(c2), small);
}

// The pass decodes the next member before it is asked for; what it decoded ahead must reach
// the right request whole, be dropped when that member is skipped, and a decoding failure met
// ahead must reach the member it belongs to and no earlier one.
TEST(TarwellPlugin, DownloadsInArchiveOrderShareOnePass) {
  test::TempDir dir;
  // The leading digits make the map's order equal the order of the members in the archive.
  const std::map<std::string, std::string> data = {{"0-empty", ""},
                                                   {"1-small", "small member"},
                                                   {"2-big", test::pattern(6'000'000, 3)},
                                                   {"3-skipped", test::pattern(700'000, 4)},
                                                   {"4-last", "last member"}};
  for (const auto& [name, contents] : data)
    test::write_file(dir / name, contents);
  ASSERT_EQ(sh("cd " + q(dir.path()) + " && tar -cf x.tar 0-empty 1-small 2-big 3-skipped 4-last"),
            0);
  for (Compression c : {Compression::Gzip, Compression::Zstd}) {
    const std::string archive = dir / ("x" + test::archive_suffix(c));
    ASSERT_EQ(sh(test::compress_command(c) + " " + q(dir / "x.tar") + " > " + q(archive)), 0);
    Host host(archive);
    // 3-skipped is left out on purpose: what was decoded ahead for it must not end up in 4-last.
    for (const char* name : {"0-empty", "1-small", "2-big", "4-last"}) {
      const std::string local = dir / (std::string(name) + ".out");
      EXPECT_TRUE(std::holds_alternative<reply::Ok>(
          host.call(op::Download{std::string("/") + name, local, 0, UINT64_MAX})))
          << name;
      EXPECT_EQ(test::read_file(local), data.at(name)) << name;
    }
    // The pass has already gone by this member, so it has to be decoded again from the start.
    EXPECT_EQ(host.stream("/4-last"), data.at("4-last"));
  }

  // The archive is cut inside the big member after the index was read: the member before it
  // is still whole, the big one and every later one fail.
  const std::string archive = dir / "x.tar.zst";
  Host host(archive);
  // The host is already running when the cut file takes the archive's name. The pipeline's status
  // is that of head, so zstd failing on the closed pipe does not matter. The pattern must stay
  // above 3000000 bytes when compressed, or nothing would be cut.
  ASSERT_EQ(sh("zstd -q -c " + q(dir / "x.tar") + " 2>/dev/null | head -c 3000000 > " +
               q(dir / "cut") + " && mv " + q(dir / "cut") + " " + q(archive)),
            0);
  const std::string local = dir / "out";
  EXPECT_TRUE(
      std::holds_alternative<reply::Ok>(host.call(op::Download{"/1-small", local, 0, UINT64_MAX})));
  EXPECT_EQ(test::read_file(local), data.at("1-small"));
  EXPECT_FALSE(error_of(host.call(op::Download{"/2-big", local, 0, UINT64_MAX})).message.empty());
  // The member itself lies behind the cut, and a decoder has to get through the damaged part to
  // reach it.
  EXPECT_FALSE(error_of(host.call(op::Download{"/4-last", local, 0, UINT64_MAX})).message.empty());
}

TEST(TarwellPlugin, ReplacedArchiveIsNoticed) {
  test::TempDir dir;
  test::write_file(dir / "a", "A");
  test::write_file(dir / "b", "B");
  // Both archives hold the same names in opposite order, so a check that the name still exists
  // would notice nothing.
  ASSERT_EQ(sh("cd " + q(dir.path()) + " && tar -cJf x.tar.xz a b && tar -cJf y.tar.xz b a"), 0);
  Host host(dir / "x.tar.xz");
  ASSERT_EQ(::rename((dir / "y.tar.xz").c_str(), (dir / "x.tar.xz").c_str()), 0);
  // The index has b as the second member, but the new file has a there. The request must fail and
  // not deliver the contents "A" as those of b.
  EXPECT_EQ(host.stream("/b"), "<error: archive changed on disk: expected /b, found /a>");
}

// The target is recognised by the file it leads to and not by its path, so a hard link and a
// symbolic link are refused like the archive's own name.
TEST(TarwellPlugin, DownloadNeverWritesOverItsOwnArchive) {
  test::TempDir dir;
  test::write_file(dir / "m", test::pattern(5000, 4));
  ASSERT_EQ(sh("cd " + q(dir.path()) + " && tar -cf x.tar m && tar -czf x.tar.gz m && ln x.tar " +
               "same-inode.tar && ln -s x.tar.gz link.tar.gz"),
            0);
  const struct {
    std::string archive;
    std::string local;  // another name of the same file
  } cases[] = {{dir / "x.tar", dir / "x.tar"},
               {dir / "x.tar", dir / "same-inode.tar"},
               {dir / "x.tar.gz", dir / "x.tar.gz"},
               {dir / "x.tar.gz", dir / "link.tar.gz"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.local);
    const std::string before = test::read_file(c.archive);
    Host host(c.archive);
    // An offset of 0 starts the file over, while 100 writes into the existing file; both have to
    // be refused.
    for (std::uint64_t offset : {0u, 100u}) {
      auto e = error_of(host.call(op::Download{"/m", c.local, offset, UINT64_MAX}));
      EXPECT_EQ(e.code, pp::ErrorCode::Other);
      EXPECT_EQ(e.message, "cannot write a member over its own archive");
    }
    // Unchanged bytes show that the refusal comes before the target is opened for writing or
    // shortened.
    EXPECT_EQ(test::read_file(c.archive), before);
    EXPECT_EQ(host.stream("/m"), test::pattern(5000, 4)) << "the archive still reads";
  }
}

// Names that climb out of the tree or start at the root, and a symbolic link followed by a
// member "through" it: copying every listed file out, the way a panel copy does, writes
// nothing outside the target folder.
TEST(TarwellPlugin, HostileNamesNeverLeadOutOfTheTarget) {
  test::TempDir dir;
  const std::string outside = dir / "outside";
  // s1/ln becomes a symbolic link to outside, while s2/ln is a real folder. Stored one after the
  // other as "ln" and "ln/inside.txt", they form a member that seems to lie behind the link.
  ASSERT_EQ(sh("mkdir -p " + q(dir / "a/b") + " " + q(outside) + " " + q(dir / "s1") + " " +
               q(dir / "s2/ln")),
            0);
  test::write_file(dir / "escape.txt", "escape");
  test::write_file(dir / "abs.txt", "absolute");
  test::write_file(dir / "s2/ln/inside.txt", "through the link");
  // -P keeps the leading "../" and "/" that tar otherwise strips. The command runs in a/b so that
  // ../../escape.txt names a real file.
  ASSERT_EQ(
      sh("cd " + q(dir / "a/b") + " && tar -P -cf ../../h.tar ../../escape.txt && tar -P -rf " +
         "../../h.tar " + q(dir / "abs.txt") + " && ln -s " + q(outside) + " " + q(dir / "s1/ln") +
         " && tar -rf ../../h.tar -C ../../s1 ln" +
         " && tar -rf ../../h.tar -C ../../s2 ln/inside.txt && cd ../.. && gzip -k h.tar"),
      0);
  // Makes sure the climbing name is really stored; without it the rest would prove nothing.
  ASSERT_NE(sh_out("tar -tvf " + q(dir / "h.tar") + " 2>/dev/null").find("../../escape.txt"),
            std::string::npos);
  for (const std::string& archive : {dir / "h.tar", dir / "h.tar.gz"}) {
    SCOPED_TRACE(archive);
    const std::string target = dir / "target";
    std::filesystem::remove_all(target);
    std::filesystem::create_directory(target);
    Host host(archive);
    std::vector<std::string> copied;
    std::vector<std::string> pending{"/"};
    // Walks the tree with a stack: a listed folder is created locally first and queued, so the
    // files below it have a place to go.
    while (!pending.empty()) {
      const std::string folder = pending.back();
      pending.pop_back();
      auto listing = host.call(op::ListDir{folder});
      for (const auto& entry : std::get<reply::Entries>(listing).entries) {
        // Each listed name must be one plain path component, because the local path is made by
        // joining these names.
        EXPECT_TRUE(!entry.name.empty() && entry.name != "." && entry.name != ".." &&
                    entry.name.find('/') == std::string::npos && !entry.is_symlink)
            << entry.name;
        const std::string path = folder == "/" ? "/" + entry.name : folder + "/" + entry.name;
        if (entry.is_dir) {
          std::filesystem::create_directory(target + path);
          pending.push_back(path);
          continue;
        }
        // "ln" is listed both as a folder and as a file. The folder has been created by then, so
        // the file's download fails, which the expected list takes into account.
        auto r = host.call(op::Download{path, target + path, 0, UINT64_MAX});
        if (std::holds_alternative<reply::Ok>(r))
          copied.push_back(path + "=" + test::read_file(target + path));
        else
          copied.push_back(path + " failed");  // the link's name is a folder here already
      }
    }
    std::sort(copied.begin(), copied.end());
    // The absolute name loses its leading slash and becomes a chain of folders inside the target,
    // so the path from the root of the archive reads the same.
    const std::string abs_member = dir / "abs.txt";
    std::vector<std::string> want{"/escape.txt=escape", abs_member + "=absolute", "/ln failed",
                                  "/ln/inside.txt=through the link"};
    // Both lists are sorted because the order of the walk is of no interest here.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(copied, want);
    // The member "ln/inside.txt" would have landed here if the link had been created and followed.
    EXPECT_TRUE(std::filesystem::is_empty(outside));
    EXPECT_FALSE(std::filesystem::is_symlink(target + "/ln"));
  }
}

// A pack of one large file (sparse, so the test writes nothing itself) into `folder`.
struct LargePack {
  // A member and not a local, because the source folder has to exist until the pack has ended.
  testkit::TempDir source{"tarwell-src"};
  op::Pack request;
  explicit LargePack(const std::string& target) {
    const std::string big = source / "big.bin";
    testkit::write_file(big, "start");
    // Extends the file to 256 MiB of zeros, which take time to pack while the tests wait for a
    // mere 8 MiB of output.
    EXPECT_EQ(::truncate(big.c_str(), 256 << 20), 0);
    request.target = target;
    request.level = 0;
    request.entries = {{big, "big.bin"}};
  }
};

// Waits until `pid` has written `bytes` more bytes than `base`; false after 30 s.
bool wait_written(pid_t pid, std::uint64_t base, std::uint64_t bytes) {
  // Polls about once per millisecond. base must come from the same process and an earlier moment,
  // since the difference is unsigned.
  for (int i = 0; i < 30000; ++i) {
    if (testkit::bytes_written_by(pid) - base >= bytes) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

TEST(TarwellPlugin, PackNeverReplacesAFileThatAppeared) {
  testkit::TempDir out("tarwell-out");
  const std::string target = out / "out.tar";
  LargePack pack(target);
  auto host = testkit::TestHost::start(TARWELL, {target});
  ASSERT_TRUE(host) << host.error();
  // Read after the start and before the request, so output from starting up does not count as
  // progress of the pack.
  const auto base = testkit::bytes_written_by(host->pid());
  // send does not wait for the answer, which leaves the test free to act during the pack;
  // wait_reply collects it later by its id.
  auto id = host->send(pack.request);
  ASSERT_TRUE(id);
  // Half-way through the pack, someone else's file takes the name.
  ASSERT_TRUE(wait_written(host->pid(), base, 8 << 20))
      << "written: " << testkit::bytes_written_by(host->pid()) - base << "\n"
      << host->stderr_text();
  ::kill(host->pid(), SIGSTOP);
  // Written while the process is stopped, so the file is complete before the pack can go on. The
  // name was free when the pack began, so a check at the start alone would miss it.
  testkit::write_file(target, "someone else's file");
  ::kill(host->pid(), SIGCONT);
  auto refused = host->wait_reply(*id);
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ(error_of(*refused).code, pp::ErrorCode::AlreadyExists);
  EXPECT_EQ(error_of(*refused).message, "archive already exists: " + target);
  EXPECT_EQ(testkit::read_file(target), "someone else's file");
  // The unfinished output must be gone as well, hidden names included.
  EXPECT_EQ(out.names(), std::vector<std::string>{"out.tar"});
}

TEST(TarwellPlugin, PackKilledHalfWayLeavesNothing) {
  testkit::TempDir out("tarwell-out");
  testkit::write_file(out / "keep.txt", "kept");
  // keep.txt gives the snapshot something to compare, so a change to a neighbouring file would
  // show too.
  const auto before = testkit::folder_snapshot(out.path());
  LargePack pack(out / "new.tar");
  auto host = testkit::TestHost::start(TARWELL, {out / "new.tar"});
  ASSERT_TRUE(host) << host.error();
  auto killed = host->kill_after_writing(pack.request, 8 << 20);
  ASSERT_TRUE(killed) << killed.error();
  EXPECT_TRUE(*killed) << "the pack ended before it was half-way";
  // A killed process cannot clean up after itself, so its partial output must not have had a name
  // in the folder that outlives it.
  EXPECT_EQ(testkit::folder_snapshot(out.path()), before);
}

TEST(TarwellPlugin, WritesSixManifests) {
  test::TempDir dir;
  // Run without arguments, the program writes its manifests. The copy keeps them out of the build
  // folder.
  std::filesystem::copy_file(TARWELL, dir / "tarwell");
  // The order of the redirections matters: stderr goes to the captured pipe first, and then stdout
  // alone is discarded.
  std::string err = sh_out("cd " + q(dir.path()) + " && ./tarwell 2>&1 >/dev/null");
  const char* files[] = {"tar.toml",     "tar-gz.toml", "tgz.toml",
                         "tar-bz2.toml", "tar-xz.toml", "tar-zst.toml"};
  std::string want;
  for (const char* f : files)
    want += "wrote " + (dir / f) + "\n";
  EXPECT_EQ(err, want);
  const std::string tar = test::read_file(dir / "tar.toml");
  // Compared as a whole, so a new version or field has to be entered here too. Plain TAR has no
  // levels to offer, while the zstd manifest names three, one for each of the indexes 0 to 2.
  EXPECT_EQ(tar,
            "id = \"tar\"\nname = \"Tar\"\nversion = \"1.5.2\"\nkind = \"packer\"\nexe = "
            "\"tarwell\"\n\n[packer]\n"
            "extensions = [\"tar\"]\nmime = [\"application/x-tar\"]\ncan_pack = "
            "true\ncompression_levels = []\n"
            "supports_password = false\nsupports_chunking = false\nicon = \"\xf3\xb0\xbf\xba\"\n");
  EXPECT_NE(test::read_file(dir / "tar-zst.toml")
                .find("compression_levels = [\"Fast\", \"Normal\", \"Best\"]\n"),
            std::string::npos);
}

TEST(TarwellPlugin, ManifestsInAFolderItCannotWriteFail) {
  // Switching to another user needs root, and root itself would not be stopped by the folder's
  // permissions.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
  test::TempDir dir;
  std::filesystem::copy_file(TARWELL, dir / "tarwell");
  ::chmod(dir.path().c_str(), 0755);  // nobody may enter but not write
  // The error text goes to a file outside the folder under test, with the process id in its name
  // to keep parallel runs apart.
  int status = sh("cd " + q(dir.path()) +
                  " && setpriv --reuid=nobody --regid=nogroup --clear-groups ./tarwell 2> " +
                  q("/tmp/tarwell-manifest-err-" + std::to_string(::getpid())));
  std::string err = test::read_file("/tmp/tarwell-manifest-err-" + std::to_string(::getpid()));
  // Removed before the checks, so a failing check leaves no file behind.
  std::filesystem::remove("/tmp/tarwell-manifest-err-" + std::to_string(::getpid()));
  EXPECT_EQ(status, 1);
  EXPECT_TRUE(err.starts_with("error writing tar.toml: Permission denied")) << err;
  // One line means that the program stops at the first manifest it cannot write.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  EXPECT_FALSE(std::filesystem::exists(dir / "tar.toml"));
}

// ---------------------------------------------------------------------------------------
// Packing

pp::Reply pack(Host& host, const std::string& target, std::vector<pp::PackEntry> entries,
               std::uint32_t level = 1, bool progress = false, std::string password = {}) {
  // Goes through Host::call, so host.progress holds the messages of this pack afterwards.
  op::Pack p;
  p.target = target;
  p.entries = std::move(entries);
  p.level = level;
  p.progress = progress;
  p.password = std::move(password);
  return host.call(p);
}

TEST(TarwellPlugin, PacksArchivesThatBothToolsReadBack) {
  Archives a;
  const std::string tree = a.dir / "tree";
  // A FIFO and a link lie among the files. Opening a FIFO to read would block until a writer
  // comes, so the walk has to leave it out.
  ASSERT_EQ(sh("mkdir -p " + q(tree + "/d/sub") + " && mkfifo " + q(tree + "/d/fifo") +
               " && ln -s x " + q(tree + "/d/link")),
            0);
  test::write_file(tree + "/d/x", test::pattern(300000, 3));
  test::write_file(tree + "/d/y", "why");
  const std::string long_name = std::string(150, 'L');
  test::write_file(tree + "/d/sub/" + long_name, "long");
  const struct {
    Compression c;
    const char* check;  // the tool's own view of the compressed file
  } kinds[] = {{Compression::None, "true"},
               {Compression::Gzip, "gzip -l"},
               {Compression::Bzip2, "bzip2 -t"},
               {Compression::Xz, "xz -lvv"},
               {Compression::Zstd, "zstd -lv"}};
  for (const auto& kind : kinds) {
    for (std::uint32_t level : {0u, 2u}) {
      // The level is part of the name because a second pack to the same target would be refused.
      const std::string target =
          a.dir / ("packed" + std::to_string(level) + test::archive_suffix(kind.c));
      SCOPED_TRACE(target);
      Host host(target);
      // One entry is a folder, packed with what is below it, and one is a single file stored under
      // another path. No "top/" member is made for the latter.
      auto r = pack(host, target, {{tree + "/d", "d"}, {tree + "/d/y", "top/y"}}, level, true);
      ASSERT_TRUE(std::holds_alternative<reply::Ok>(r)) << error_of(r).message;
      ASSERT_FALSE(host.progress.empty());
      EXPECT_EQ(host.progress.front().done, 1u);
      // Folders are not counted: d/ and d/sub/ come first, yet the first message is for the first
      // file.
      EXPECT_EQ(host.progress.front().message, "d/sub/" + long_name);
      struct stat st {};
      ASSERT_EQ(::stat(target.c_str(), &st), 0);
      // The new archive is readable by its owner alone, whatever the modes of the packed files.
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      EXPECT_EQ(sh(std::string(kind.check) + " " + q(target) + " >/dev/null 2>&1"), 0);
      // A folder comes before its contents and names are in sorted order, which keeps the listing
      // the same from run to run.
      const std::string want = "d/\nd/sub/\nd/sub/" + long_name + "\nd/x\nd/y\ntop/y\n";
      EXPECT_EQ(sh_out("tar -tf " + q(target)), want);  // no FIFO, no link
      EXPECT_EQ(sh_out("bsdtar -tf " + q(target)), want);
      EXPECT_NE(sh_out("tar -tvf " + q(target)).find("drwxr-xr-x"), std::string::npos);
      EXPECT_EQ(sh_out("tar -xOf " + q(target) + " d/x"), test::read_file(tree + "/d/x"));
      EXPECT_EQ(sh_out("bsdtar -xOf " + q(target) + " d/sub/" + long_name), "long");
      // And tarwell reads its own archive.
      Host reread(target);
      EXPECT_EQ(bytes_of(reread.call(op::Read{"/top/y", 100})), "why");
    }
  }
}

TEST(TarwellPlugin, PackRefusesBadRequestsAndLeavesNothingBehind) {
  test::TempDir dir;
  test::write_file(dir / "f", "data");
  const std::string target = dir / "out.tar.gz";
  Host host(target);
  // Counts hidden names in the target's folder; a refused pack must leave none.
  auto temp_files = [&] {
    int n = 0;
    for (auto& e : std::filesystem::directory_iterator(dir.path()))
      if (e.path().filename().string().starts_with(".")) ++n;  // any hidden temporary
    return n;
  };
  EXPECT_EQ(error_of(pack(host, target, {})).message, "nothing to pack");
  // The password makes the pack fail outright, so no unencrypted archive is made for a user who
  // asked for protection.
  auto secret = error_of(pack(host, target, {{dir / "f", "f"}}, 1, false, "x"));
  EXPECT_EQ(secret.code, pp::ErrorCode::Unsupported);
  EXPECT_EQ(secret.message, "tar archives do not support encryption");
  EXPECT_EQ(error_of(pack(host, target, {{dir / "f", "/docs"}})).message,
            "paths in archives must be relative");
  EXPECT_EQ(error_of(pack(host, target, {{dir / "f", "a/../../etc/x"}})).message,
            "paths in archives must not have `..`");
  EXPECT_NE(error_of(pack(host, target, {{dir / "missing", "m"}})).message, "(no error)");
  // No folder to hold the temporary file: the error names the path it tried.
  auto no_folder = error_of(pack(host, dir / "none/out.tar", {{dir / "f", "f"}}));
  EXPECT_EQ(no_folder.code, pp::ErrorCode::Other);
  EXPECT_EQ(no_folder.message, "No such file or directory (os error 2) at path " + (dir / "none"));
  EXPECT_EQ(temp_files(), 0);
  EXPECT_FALSE(std::filesystem::exists(target));
  // The same process packs successfully after all these refusals, so a failed request leaves
  // nothing that blocks the next one.
  ASSERT_TRUE(std::holds_alternative<reply::Ok>(pack(host, target, {{dir / "f", "f"}})));
  // An existing archive is not replaced, not even by the process that made it.
  auto exists = error_of(pack(host, target, {{dir / "f", "f"}}));
  EXPECT_EQ(exists.code, pp::ErrorCode::AlreadyExists);
  EXPECT_EQ(exists.message, "archive already exists: " + target);
  // Packing the folder that holds the archive being written never includes that file.
  const std::string inside = dir / "self.tar";
  Host self(inside);
  ASSERT_TRUE(std::holds_alternative<reply::Ok>(pack(self, inside, {{dir.path(), "all"}})));
  // grep -c prints 0 but exits with 1 when nothing matches, hence the "|| true".
  EXPECT_EQ(sh_out("tar -tf " + q(inside) + " | grep -c tmp || true"), "0\n");
}

}  // namespace
// A target that is a symbolic link, to an archive or to nothing, is never replaced: the
// link and the file it names stay as they were.
TEST(TarwellPlugin, PackKeepsASymbolicLinkAtTheTarget) {
  test::TempDir dir;
  test::write_file(dir / "f", "data");
  // The text is not a TAR, so the pack has to be refused because the name is taken and not because
  // of what the file holds.
  test::write_file(dir / "old.tar", "someone else's archive");
  std::filesystem::create_symlink("old.tar", dir / "to-old.tar");
  std::filesystem::create_symlink("missing.tar", dir / "dangling.tar");
  for (const char* name : {"to-old.tar", "dangling.tar"}) {
    SCOPED_TRACE(name);
    const std::string target = dir / name;
    Host host(target);
    auto refused = error_of(pack(host, target, {{dir / "f", "f"}}));
    // For the dangling link, a check that follows links would report that nothing exists, so the
    // link itself has to count as taken.
    EXPECT_EQ(refused.code, pp::ErrorCode::AlreadyExists);
    EXPECT_EQ(refused.message, "archive already exists: " + target);
    EXPECT_TRUE(std::filesystem::is_symlink(target));
  }
  EXPECT_EQ(std::filesystem::read_symlink(dir / "dangling.tar"), "missing.tar");
  EXPECT_EQ(test::read_file(dir / "old.tar"), "someone else's archive");
  // Nothing was created through the dangling link.
  EXPECT_FALSE(std::filesystem::exists(dir / "missing.tar"));
  // The four names are f, old.tar and the two links, so no temporary file is left.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 4);
}

}  // namespace tarwell
