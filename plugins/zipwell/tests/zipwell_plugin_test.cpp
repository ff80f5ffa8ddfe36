// The zipwell program driven as the host drives it: an abstract socket, Hello, requests.
#include <gtest/gtest.h>

#include "zip_test_support.hpp"

namespace zipwell::test {
namespace {

const std::string PLUGIN = std::string(PLIMBAR_PLUGIN_DIR) + "/zipwell/zipwell";

// The reply of one request through the host; a broken exchange fails the test.
Reply request(testkit::TestHost& host, plugin_protocol::Op op) {
  auto reply = host.call(std::move(op));
  if (!reply) {
    ADD_FAILURE() << reply.error();
    return reply::Error{};
  }
  return std::move(*reply);
}

TEST(ZipwellPlugin, ServesAnArchiveThroughTheSocket) {
  TempDir dir;
  fs::create_directories(dir.path() / "src/docs");
  write_file(dir / "src/docs/readme.txt", "read me");
  write_file(dir / "src/big.bin", std::string(700'000, 'b'));
  std::string archive = dir / "served.zip";
  ASSERT_EQ(run({"zip", "-qr", archive, "."}, dir / "src").status, 0);

  auto host = testkit::TestHost::start(PLUGIN, {archive});
  ASSERT_TRUE(host) << host.error();
  EXPECT_EQ(host->hello(), (plugin_protocol::Hello{1, "zip"}));

  Reply caps = request(*host, op::Caps{});
  EXPECT_EQ(std::get<reply::Caps>(caps).caps.to_bits(), 0b11110001001u);
  Reply listing = request(*host, op::ListDir{"/"});
  EXPECT_EQ(names(std::get<reply::Entries>(listing).entries),
            (std::vector<std::string>{"big.bin", "docs/"}));
  EXPECT_EQ(text(std::get<reply::Bytes>(request(*host, op::Read{"/docs/readme.txt", 100})).data),
            "read me");
  std::uint64_t stream = std::get<reply::StreamId>(request(*host, op::OpenStream{"/big.bin"})).id;
  std::size_t total = 0;
  for (;;) {
    auto piece = std::get<reply::Bytes>(request(*host, op::ReadStream{stream})).data;
    if (piece.empty()) break;
    total += piece.size();
  }
  EXPECT_EQ(total, 700'000u);

  op::AddLocal add;
  add.progress = true;
  add.entries = {{dir / "src/docs", "more"}};
  expect_ok(request(*host, add));
  const auto& progress = host->progress();
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress[0].message, "more/readme.txt");
  expect_ok(request(*host, op::Rename{"/more", "/moved"}));
  EXPECT_EQ(unzip_member(archive, "moved/readme.txt"), "read me");
  EXPECT_TRUE(unzip_tests_ok(archive));
  EXPECT_ZIP_ERROR(request(*host, op::Trash{"/big.bin"}), ErrorCode::Unsupported,
                   "trash not supported");

  EXPECT_EQ(host->close_and_wait(), 0);
}

// MS-DOS times are read and written as UTC, whatever the zone the plugin starts in: a member
// dated inside Warsaw's spring-forward gap (02:30 on 2024-03-31 does not exist there) or its
// doubled autumn hour lists with its fields read as UTC, and a change that rewrites the
// archive copies every member with its fields unchanged.
TEST(ZipwellPlugin, DosTimesKeepTheirFieldsAcrossDaylightSavingChanges) {
  testkit::ScopedEnv zone("TZ", "Europe/Warsaw");
  TempDir dir;
  const std::string archive = dir / "times.zip";
  struct Case {
    const char* name;
    const char* fields;  // as Python's date_time
    std::int64_t listed;
  };
  const Case cases[] = {
      {"gap.txt", "(2024, 3, 31, 2, 30, 0)", 1711852200},
      {"doubled.txt", "(2024, 10, 27, 2, 30, 0)", 1729996200},
      {"winter.txt", "(2024, 1, 15, 10, 0, 0)", 1705312800},
  };
  // Python's zipfile writes the DOS fields alone, with no extended timestamp to prefer.
  std::string make = "import zipfile, sys\nwith zipfile.ZipFile(sys.argv[1], 'w') as z:\n";
  for (const Case& c : cases)
    make += std::string("  z.writestr(zipfile.ZipInfo('") + c.name + "', " + c.fields + "), 'x')\n";
  ASSERT_EQ(run({"python3", "-c", make, archive}).status, 0);

  auto listed = [&](testkit::TestHost& host) {
    for (const Case& c : cases)
      EXPECT_EQ(
          std::get<reply::Entry>(request(host, op::Stat{std::string("/") + c.name})).entry.mtime,
          c.listed)
          << c.name;
  };
  {
    auto host = testkit::TestHost::start(PLUGIN, {archive});
    ASSERT_TRUE(host) << host.error();
    listed(*host);
    expect_ok(request(*host, op::Write{"/new.txt", bytes("n")}));  // rewrites the archive
    EXPECT_EQ(host->close_and_wait(), 0);
  }
  RunResult fields = run({"python3", "-c",
                          "import zipfile, sys\n"
                          "for i in zipfile.ZipFile(sys.argv[1]).infolist(): "
                          "print(i.filename, i.date_time)",
                          archive});
  ASSERT_EQ(fields.status, 0) << fields.output;
  for (const Case& c : cases)
    EXPECT_NE(fields.output.find(std::string(c.name) + " " + c.fields), std::string::npos)
        << fields.output;
  auto again = testkit::TestHost::start(PLUGIN, {archive});
  ASSERT_TRUE(again) << again.error();
  listed(*again);
  EXPECT_EQ(again->close_and_wait(), 0);
}

// A folder of 1,000,000 members is more than one listing carries: the plugin answers with an
// error that says so and goes on serving, where it used to send a listing the host refused,
// die with the connection and be started again for the same end.
TEST(ZipwellPlugin, AFolderTooLargeForOneListingIsAnErrorAndServingGoesOn) {
  TempDir dir;
  const std::string archive = dir / "many.zip";
  const std::string script =
      "import io, sys, zipfile\n"
      "buf = io.BytesIO()\n"
      "with zipfile.ZipFile(buf, 'w') as z:\n"
      "    for i in range(1000000):\n"
      "        z.writestr(zipfile.ZipInfo('f%07d' % i, (2024, 1, 1, 0, 0, 0)), b'')\n"
      "open(sys.argv[1], 'wb').write(buf.getvalue())\n";
  ASSERT_EQ(run({"python3", "-c", script, archive}).status, 0);

  auto host = testkit::TestHost::start(PLUGIN, {archive}, {}, std::chrono::minutes(10));
  ASSERT_TRUE(host) << host.error();
  host->set_timeout(std::chrono::minutes(10));
  EXPECT_ZIP_ERROR(request(*host, op::ListDir{"/"}), ErrorCode::Other,
                   "the folder holds 1000000 entries, more than the 500000 one listing can carry");
  Reply last = request(*host, op::Stat{"/f0999999"});
  ASSERT_TRUE(std::holds_alternative<reply::Entry>(last)) << plugin_protocol::reply_name(last);
  EXPECT_EQ(std::get<reply::TreeStats>(request(*host, op::StatTree{"/"})).file_count, 1'000'000u);
  // What the index costs, for the record (bench_zipwell prints it per member).
  std::ifstream status("/proc/" + std::to_string(host->pid()) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) RecordProperty("zipwell_peak_rss", line.substr(6));
  EXPECT_EQ(host->close_and_wait(), 0);
}

TEST(ZipwellPlugin, UsageAndManifest) {
  RunResult usage = run({PLUGIN, "only-a-socket"});
  EXPECT_EQ(usage.status, 101);
  EXPECT_NE(usage.output.find("usage: zipwell <socket> <archive>"), std::string::npos)
      << usage.output;

  TempDir dir;
  fs::copy_file(PLUGIN, dir.path() / "zipwell");
  fs::permissions(dir.path() / "zipwell", fs::perms::owner_all);
  RunResult manifest = run({dir / "zipwell"});
  EXPECT_EQ(manifest.status, 0) << manifest.output;
  std::string toml = read_file(dir / "zipwell.toml");
  EXPECT_TRUE(
      toml.starts_with("id = \"zip\"\nname = \"Zip archive\"\nversion = \"1.4.4\"\n"
                       "kind = \"packer\"\nexe = \"zipwell\"\n\n[packer]\n"))
      << toml;
  EXPECT_NE(toml.find("compression_levels = [\"Store\", \"Fast\", \"Normal\", \"Best\"]"),
            std::string::npos);
  EXPECT_NE(toml.find("icon = \"\\uf410\""), std::string::npos);
  EXPECT_EQ(toml.find("supports_encrypt_names"), std::string::npos);
}

}  // namespace
}  // namespace zipwell::test
