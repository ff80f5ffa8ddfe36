// The real rarwell binary, driven through a small host on an abstract socket.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <plugin_protocol/runtime.hpp>

#include <plugin_testhost/fake_host.hpp>
#include "rar5_writer.hpp"
#include "rar_fixtures.hpp"

namespace rarwell {
namespace {

namespace pp = plugin_protocol;
using test::fixture;
using test_host::as;
using test_host::FakeHost;

const std::string EXE = PLIMBAR_PLUGIN_DIR "/rarwell/rarwell";

pp::reply::Error error_of(const pp::Reply& r) {
  // A reply of another kind makes std::get throw, which fails the calling test.
  return std::get<pp::reply::Error>(r);
}

std::vector<std::string> names(const pp::Reply& r) {
  std::vector<std::string> out;
  // The order of the reply is kept, so comparisons with the result also check the sorting.
  for (const auto& e : as<pp::reply::Entries>(r).entries)
    out.push_back(e.name);
  return out;
}

TEST(RarwellPlugin, ManifestAndUsage) {
  test::TempDir tmp;
  const auto exe = tmp.path() / "rarwell";
  // The manifest is expected in the folder of the executable that ran, so a copy is started in the
  // temporary folder and the build folder gets no new file.
  std::filesystem::copy_file(EXE, exe);
  EXPECT_EQ(test_host::run_plugin_once(exe.string(), {}).status, 0);
  std::ifstream in(tmp.path() / "rarwell.toml");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("id = \"rar\"\n"), std::string::npos);
  EXPECT_NE(text.str().find("version = \"1.1.3\"\n"), std::string::npos);
  EXPECT_NE(text.str().find("icon = \"\xEE\xB7\xA9\"\n"), std::string::npos);

  // One argument is too few, as both the socket and the archive are needed. The run must end with
  // status 101 and the usage text on stderr.
  const auto usage = test_host::run_plugin_once(EXE, {"some-socket"});
  EXPECT_EQ(usage.status, 101);
  EXPECT_NE(usage.stderr_text.find("usage: rarwell <socket> <archive>"), std::string::npos);
}

TEST(RarwellPlugin, BrowsesAndReads) {
  RAR_FIXTURES_PRESENT();
  // Arguments after the archive must not stop the plugin from starting.
  FakeHost host(EXE, {fixture("rar.rar"), "ignored-extra-argument"});
  EXPECT_EQ(host.hello, (pp::Hello{1, "rar"}));

  // Doubled and trailing slashes are accepted: "//" lists the root here and "/testdir/" lists the
  // folder below.
  const auto root = as<pp::reply::Entries>(host.call(pp::op::ListDir{"//"})).entries;
  ASSERT_EQ(root.size(), 4u);
  // Folders are not sorted to the front: test.txt stands before testdir.
  EXPECT_EQ(root[0], (pp::Entry{"test.txt", 20, std::nullopt, 0644, false, false}));
  EXPECT_EQ(root[1], (pp::Entry{"testdir", 0, std::nullopt, 0755, true, false}));
  EXPECT_EQ(names(host.call(pp::op::ListDir{"/testdir/"})), std::vector<std::string>{"test.txt"});
  EXPECT_EQ(error_of(host.call(pp::op::ListDir{"/test.txt"})),
            (pp::reply::Error{pp::ErrorCode::WrongType, "not a directory: /test.txt"}));

  EXPECT_EQ(as<pp::reply::Entry>(host.call(pp::op::Stat{"/"})).entry.name, "");
  EXPECT_EQ(error_of(host.call(pp::op::Stat{"/nope"})).message, "no such file: /nope");
  // The count of 3 covers test.txt, testdir/test.txt and testlink, since folders are left out. The
  // two text files bring 40 of the 48 bytes.
  EXPECT_EQ(as<pp::reply::TreeStats>(host.call(pp::op::StatTree{"/"})),
            (pp::reply::TreeStats{48, 3}));

  // The cap is inclusive: 20 bytes pass a cap of 20, and the next call with 19 is refused.
  EXPECT_EQ(as<pp::reply::Bytes>(host.call(pp::op::Read{"/test.txt", 20})).data.size(), 20u);
  EXPECT_EQ(error_of(host.call(pp::op::Read{"/test.txt", 19})),
            (pp::reply::Error{pp::ErrorCode::TooLarge, "20 bytes exceeds cap 19"}));
  EXPECT_EQ(error_of(host.call(pp::op::Read{"/testdir", 100})).code, pp::ErrorCode::WrongType);
  // The length must be clamped to what is left. Adding it to the offset in 64 bits would wrap, as
  // 5 + UINT64_MAX gives 4; the right answer is the last 15 bytes.
  const auto range = as<pp::reply::Bytes>(host.call(pp::op::ReadRange{"/test.txt", 5, UINT64_MAX}));
  const auto whole = as<pp::reply::Bytes>(host.call(pp::op::Read{"/test.txt", 20}));
  EXPECT_EQ(range.data, pp::Bytes(whole.data.begin() + 5, whole.data.end()));
  // An offset exactly at the end is a valid request with an empty answer, not an error.
  EXPECT_TRUE(as<pp::reply::Bytes>(host.call(pp::op::ReadRange{"/test.txt", 20, 5})).data.empty());

  // The whole structure is compared, so a capability switched on in the plugin fails this test
  // until it is added here.
  pp::Caps caps;
  caps.stat_tree = true;
  caps.read_stream = true;
  EXPECT_EQ(as<pp::reply::Caps>(host.call(pp::op::Caps{})).caps, caps);
  EXPECT_EQ(
      error_of(host.call(pp::op::Mkdir{"/x"})),
      (pp::reply::Error{pp::ErrorCode::ReadOnly, "RAR archives are read-only (browse + extract)"}));
  EXPECT_EQ(error_of(host.call(pp::op::Trash{"/x"})).message, "trash not supported");
  EXPECT_EQ(error_of(host.call(pp::op::Pack{})).message, "pack not supported");
  // No stream was opened in this test, so closing an unknown id has to succeed quietly.
  EXPECT_TRUE(std::holds_alternative<pp::reply::Ok>(host.call(pp::op::CloseStream{99})));
  EXPECT_EQ(host.finish(), 0);
}

TEST(RarwellPlugin, LoadErrorsAnswerArchiveRequests) {
  RAR_FIXTURES_PRESENT();
  // A failed load does not end the plugin: it still starts and answers each of the six archive
  // requests below with the stored text.
  FakeHost host(EXE, {fixture("rar5_encrypted_filenames.rar")});
  const std::string text = "cannot open RAR: Password for encrypted archive not specified";
  for (pp::Op op : {pp::Op{pp::op::ListDir{"/"}}, pp::Op{pp::op::Stat{"/"}},
                    pp::Op{pp::op::StatTree{"/"}}, pp::Op{pp::op::Read{"/a", 10}},
                    pp::Op{pp::op::ReadRange{"/a", 0, 1}}, pp::Op{pp::op::OpenStream{"/a"}}})
    EXPECT_EQ(error_of(host.call(op)), (pp::reply::Error{pp::ErrorCode::Other, text}));
  // Writing is refused for its own reason, whether or not the archive could be loaded.
  EXPECT_EQ(error_of(host.call(pp::op::Mkdir{"/x"})).code, pp::ErrorCode::ReadOnly);
}

TEST(RarwellPlugin, LargeMemberStreamsOut) {
  RAR_FIXTURES_PRESENT();
  FakeHost host(EXE, {fixture("rar_ppmd_lzss_conversion.rar")});
  const std::string path = "/ppmd_lzss_conversion_test.txt";
  // Larger than one protocol message: a whole-member read is refused rather than sent.
  EXPECT_EQ(error_of(host.call(pp::op::Read{path, UINT64_MAX})).code, pp::ErrorCode::TooLarge);

  const auto id = as<pp::reply::StreamId>(host.call(pp::op::OpenStream{path})).id;
  std::uint64_t total = 0;
  pp::Bytes head;
  // The way out is the error reply. An empty chunk would mean a normal end of the stream, which
  // this damaged member must not reach.
  for (;;) {
    const pp::Reply r = host.call(pp::op::ReadStream{id});
    if (auto* e = std::get_if<pp::reply::Error>(&r)) {
      // This member's data fails its checksum at the very end; bsdtar reports the same.
      EXPECT_EQ(e->message, "extract: File CRC error");
      break;
    }
    const auto& chunk = as<pp::reply::Bytes>(r).data;
    ASSERT_FALSE(chunk.empty()) << "a damaged member must not end as a success";
    ASSERT_LE(chunk.size(), pp::STREAM_CHUNK_SIZE);
    // The 14 bytes are the length of "<!DOCTYPE HTML", so the first chunk has to hold at least
    // that many.
    if (head.empty()) head.assign(chunk.begin(), chunk.begin() + 14);
    total += chunk.size();
  }
  // More than 67,108,864 bytes must have arrived before the error, which shows that the data is
  // handed out while it is unpacked and not held back until the checksum is known.
  EXPECT_GT(total, 64u * 1024 * 1024);
  EXPECT_EQ(std::string(head.begin(), head.end()), "<!DOCTYPE HTML");
  // The error has already removed the stream, so its id is unknown from then on.
  EXPECT_EQ(error_of(host.call(pp::op::ReadStream{id})).message,
            "unknown stream " + std::to_string(id));
}

TEST(RarwellPlugin, DeclaredSizeIsNotTrusted) {
  test::TempDir tmp;
  const std::string liar = (tmp.path() / "liar.rar").string();
  // The last value puts a size of 3 in the header, against ten bytes of data.
  test::Rar5Writer().add({"liar.txt", "0123456789", false, 3}).write(liar);
  FakeHost host(EXE, {liar});
  // The header says 3 bytes; the read stops one byte past the cap.
  EXPECT_EQ(error_of(host.call(pp::op::Read{"/liar.txt", 3})),
            (pp::reply::Error{pp::ErrorCode::TooLarge, "4 bytes exceeds cap 3"}));
  // With room to spare, the mismatch with the header is damage, not success.
  EXPECT_EQ(error_of(host.call(pp::op::Read{"/liar.txt", 100})).message, "extract: File CRC error");
}

TEST(RarwellPlugin, VolumeSetStreams) {
  RAR_FIXTURES_PRESENT();
  FakeHost host(EXE, {fixture("rar5_multiarchive.part01.rar")});
  const std::string path = "/home/antek/temp/build/unrar5/libarchive/bin/bsdtar_test";
  const auto id = as<pp::reply::StreamId>(host.call(pp::op::OpenStream{path})).id;
  std::uint64_t total = 0;
  for (;;) {
    const pp::Reply r = host.call(pp::op::ReadStream{id});
    const auto& chunk = as<pp::reply::Bytes>(r).data;
    // Here the empty chunk is the regular end. The total then shows that the data of the later
    // volumes was joined on without loss.
    if (chunk.empty()) break;
    total += chunk.size();
  }
  EXPECT_EQ(total, 365'672u);
}

}  // namespace
}  // namespace rarwell
