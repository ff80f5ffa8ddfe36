/*
 * Tests how a MIME type is found from a file's leading bytes, with the name able to refine the
 * answer. The tests build up in layers: fixed byte strings, then the renaming and correction steps
 * alone, then files on disk, among them archives and images made by command-line tools and partly
 * compared with file(1). The last test passes the detected type on to the archive plugin lookup.
 * The tools named in the shell commands must be installed, or the tests that run them fail.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "editor/mime.hpp"
#include "plugin_host/manifest.hpp"
#include "test_env.hpp"

namespace {

using plimbar::editor::detect_mime;
using plimbar::editor::detect_mime_from_bytes;
using plimbar::editor::guess_mime;
using plimbar::editor::normalize_sniffed_mime;
using plimbar::testing::TempDir;

// Returns a view, not a copy, so the string must outlive its use. A temporary passed straight into
// a call lives until the whole expression ends, which is long enough.
std::span<const unsigned char> bytes_of(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

void write_file(const std::filesystem::path& p, const std::string& content) {
  std::ofstream(p, std::ios::binary) << content;
}

// Drops newlines and spaces at the end so that the output compares equal to a bare type name. The
// exit status is ignored, and a pipe that cannot be opened gives an empty string.
std::string run_output(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[512];
  while (auto n = std::fread(buf, 1, sizeof buf, f))
    out.append(buf, n);
  ::pclose(f);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
    out.pop_back();
  return out;
}

// The path must hold no single quote, since that would end the shell quoting early.
std::string quoted(const std::filesystem::path& p) {
  return "'" + p.string() + "'";
}

struct BytesCase {
  std::string bytes;
  std::optional<std::string> name;
  std::string expected;
};

TEST(Mime, ByteTable) {
  std::string text_9000(9000, 'a');
  // These two bytes form one UTF-8 character across the 8 KiB mark: a head of 8192 bytes ends
  // after the first of them, and that must still count as text.
  text_9000[8191] = '\xc3';
  text_9000[8192] = '\xa9';
  // One ESC in 100 bytes is too many for text and one in 101 is not, so the two strings sit on
  // either side of the limit.
  std::string esc_100(100, 'x');
  esc_100[50] = '\x1b';
  std::string esc_101(101, 'x');
  esc_101[50] = '\x1b';
  // A gzip header with no tar data behind it, so a tar answer for these bytes can come only from
  // the name.
  const std::string gz = std::string("\x1f\x8b\x08\x00", 4) + std::string(16, '\0');
  // A tar type needs a suffix that fits the detected compression: xz bytes named a.tar.gz stay
  // plain xz, and archive.TAR.GZ stays gzip because case counts. After ca fe ba be the next four
  // bytes decide: a last byte of 2 or 30 gives Mach-O, 0 or 52 does not. Strings with NULs carry
  // an explicit length, since a plain literal would stop at the first one. The xz literal is split
  // after its first byte because the 7 would otherwise be read as part of the hex escape.
  const std::vector<BytesCase> cases = {
      {"", std::nullopt, "application/x-empty"},
      {gz, "archive.tar.gz", "application/x-compressed-tar"},
      {gz, "archive.tgz", "application/x-compressed-tar"},
      {gz, "archive.TAR.GZ", "application/gzip"},
      {gz, "picture.svgz", "image/svg+xml"},
      {gz, std::nullopt, "application/gzip"},
      {"BZh91AY&SY" + std::string(8, '\0'), "a.tar.bz2", "application/x-bzip-compressed-tar"},
      {"BZh91AY&SY" + std::string(8, '\0'), "a.bz2", "application/x-bzip2"},
      {std::string("\xfd"
                   "7zXZ\0\0\0",
                   8),
       "a.tar.xz", "application/x-xz-compressed-tar"},
      {std::string("\xfd"
                   "7zXZ\0\0\0",
                   8),
       "a.tar.gz", "application/x-xz"},
      {std::string("\x28\xb5\x2f\xfd\0\0", 6), "a.tar.zst", "application/x-zstd-compressed-tar"},
      {std::string("\x28\xb5\x2f\xfd\0\0", 6), "a.zst", "application/zstd"},
      {"\xef\xbb\xbf\n\n<SVG xmlns=\"x\"></SVG>", std::nullopt, "image/svg+xml"},
      {" \t\r\n<svg", std::nullopt, "image/svg+xml"},
      {std::string("\xca\xfe\xba\xbe\0\0\0\x02", 8), std::nullopt, "application/x-mach-binary"},
      {std::string("\xca\xfe\xba\xbe\0\0\0\x1e", 8), std::nullopt, "application/x-mach-binary"},
      {std::string("\xca\xfe\xba\xbe\0\0\0\x34", 8), std::nullopt, "application/octet-stream"},
      {std::string("\xca\xfe\xba\xbe\0\0\0\0", 8), std::nullopt, "application/octet-stream"},
      {std::string("\xcf\xfa\xed\xfe", 4), std::nullopt, "application/x-mach-binary"},
      {std::string("\xfe\xed\xfa\xce", 4), std::nullopt, "application/x-mach-binary"},
      {std::string("BM\0\0\0\0", 6), std::nullopt, "image/bmp"},
      {std::string("\x01\x02\0\0", 4), "x.bmp", "application/octet-stream"},
      {text_9000, std::nullopt, "text/plain"},
      {esc_100, std::nullopt, "application/octet-stream"},
      {esc_101, std::nullopt, "text/plain"},
      {"hello\xff world", std::nullopt, "application/octet-stream"},
      {"caf\xc3", std::nullopt, "text/plain"},  // cut at the end: valid
      {"caf\xc3x yz", std::nullopt, "application/octet-stream"},
      {"DDS " + std::string(8, '\0'), std::nullopt, "image/x-dds"},
      {"#?RADIANCE\n", std::nullopt, "image/x-hdr"},
      {"qoif" + std::string(10, '\0'), std::nullopt, "image/qoi"},
      {std::string("MZ\x90\0", 4), std::nullopt, "application/vnd.microsoft.portable-executable"},
      {"%PDF-1.7\n", std::nullopt, "application/pdf"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(detect_mime_from_bytes(bytes_of(c.bytes), c.name), c.expected)
        << "name " << c.name.value_or("(none)") << ", " << c.bytes.size() << " bytes";
}

TEST(Mime, MappingAndCorrectionRules) {
  EXPECT_EQ(normalize_sniffed_mime("image/vnd.ms-dds"), "image/x-dds");
  EXPECT_EQ(normalize_sniffed_mime("image/vnd.radiance"), "image/x-hdr");
  EXPECT_EQ(normalize_sniffed_mime("image/x-qoi"), "image/qoi");
  EXPECT_EQ(normalize_sniffed_mime("application/x-dosexec"),
            "application/vnd.microsoft.portable-executable");
  // The mapping goes by exact spelling, and a type it does not list passes through unchanged.
  EXPECT_EQ(normalize_sniffed_mime("IMAGE/X-QOI"), "IMAGE/X-QOI");
  // Only the octet-stream answer is corrected from the head; other types stay.
  EXPECT_EQ(guess_mime("image/png", bytes_of("plain text"), "a.txt"), "image/png");
  // With an empty head there is nothing to correct from, and the name alone must not bring in a
  // tar type.
  EXPECT_EQ(guess_mime("application/octet-stream", {}, "a.tar.gz"), "application/octet-stream");
  // The plain-text test looks at 8 KiB at most: a NUL after that does not count.
  std::string late_nul(9000, 'a');
  late_nul[8500] = '\0';
  EXPECT_EQ(guess_mime("application/octet-stream", bytes_of(late_nul), std::nullopt), "text/plain");
}

TEST(Mime, LocalFiles) {
  TempDir dir;
  const auto& d = dir.path();
  write_file(d / "empty", "");
  EXPECT_EQ(detect_mime((d / "empty").string()), "application/x-empty");
  // A missing file, like the folder below, gives the fallback type and not an error.
  EXPECT_EQ(detect_mime((d / "missing").string()), "application/octet-stream");
  EXPECT_EQ(detect_mime(d.string()), "application/octet-stream");  // a folder
  write_file(d / "notes.zip", "just some notes\n");
  EXPECT_EQ(detect_mime((d / "notes.zip").string()), "text/plain");
  write_file(d / "x.bmp", std::string("\x01\x02\x03\0", 4));
  EXPECT_EQ(detect_mime((d / "x.bmp").string()), "application/octet-stream");
  // An ISO 9660 signature sits 32 KiB in, inside the sniff window.
  std::string iso(40000, '\0');
  // Offset 32769 is 32 KiB plus one, because a type byte comes before CD001 in the volume
  // descriptor.
  iso.replace(32769, 5, "CD001");
  write_file(d / "image.bin", iso);
  EXPECT_EQ(detect_mime((d / "image.bin").string()), "application/x-iso9660-image");
  // A name that is not UTF-8 is no name: the suffix rules do not apply.
  ASSERT_EQ(std::system(("printf 'x' | gzip > " + quoted(d / "a\xff.tar.gz")).c_str()), 0);
  // Under a valid name ending in .tar.gz, gzip content is reported as
  // application/x-compressed-tar, as in the byte table.
  EXPECT_EQ(detect_mime((d / "a\xff.tar.gz").string()), "application/gzip");
}

TEST(Mime, FifoReturnsAtOnce) {
  TempDir dir;
  const auto fifo = dir.path() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for reading normally waits for a writer, and there is none here. The call runs
  // on its own thread so that the test can time it out.
  auto result = std::async(std::launch::async, [&] { return detect_mime(fifo.string()); });
  // The future's destructor waits for that thread, so returning while it is still blocked would
  // hang the test program.
  if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // Release the blocked open so that the test can end, then fail.
    std::ofstream(fifo) << "x";
    FAIL() << "detect_mime blocked on a FIFO";
  }
  EXPECT_EQ(result.get(), "application/octet-stream");
}

struct ToolCase {
  std::string file;  // made in the temp folder by `make`
  std::string make;  // shell command run in the temp folder
  std::string expected;
  bool file_agrees;  // file(1) reports the same name
};

TEST(Mime, FilesMadeByRealTools) {
  TempDir dir;
  const auto& d = dir.path();
  // Input for the compression commands and also the last case below, whose command is therefore
  // just `true`.
  write_file(d / "text.txt", "some text that compresses\n");
  ASSERT_EQ(std::system(("cd " + quoted(d) +
                         " && mkdir -p docx/word odt epub jar/META-INF "
                         "&& printf '<Types/>' > 'docx/[Content_Types].xml' "
                         "&& printf '<w/>' > docx/word/document.xml "
                         "&& printf 'application/vnd.oasis.opendocument.text' > odt/mimetype "
                         "&& printf '<c/>' > odt/content.xml "
                         "&& printf 'application/epub+zip' > epub/mimetype "
                         "&& printf '<c/>' > epub/container.xml "
                         "&& printf 'Manifest-Version: 1.0\\n' > jar/META-INF/MANIFEST.MF")
                            .c_str()),
            0);
  // file(1) is not asked about the compressed tars, because there the tar part of the answer comes
  // from the name. For odt and epub, mimetype goes in first, uncompressed (-0) and without extra
  // fields (-X), so that its text sits at a fixed place near the start; the other entry needs a
  // second zip call. The name data.bin gives no hint of a zip.
  const std::vector<ToolCase> cases = {
      {"t.gz", "gzip -c text.txt > t.gz", "application/gzip", true},
      {"t.tar.gz", "tar czf t.tar.gz text.txt", "application/x-compressed-tar", false},
      {"t.bz2", "bzip2 -c text.txt > t.bz2", "application/x-bzip2", true},
      {"t.tar.bz2", "tar cjf t.tar.bz2 text.txt", "application/x-bzip-compressed-tar", false},
      {"t.xz", "xz -c text.txt > t.xz", "application/x-xz", true},
      {"t.tar.xz", "tar cJf t.tar.xz text.txt", "application/x-xz-compressed-tar", false},
      {"t.zst", "zstd -q -c text.txt > t.zst", "application/zstd", true},
      {"t.tar.zst", "tar --zstd -cf t.tar.zst text.txt", "application/x-zstd-compressed-tar",
       false},
      {"t.tar", "tar cf t.tar text.txt", "application/x-tar", true},
      {"data.bin", "zip -q data.bin text.txt", "application/zip", true},
      {"t.7z", "7zz a -bd t.7z text.txt > /dev/null", "application/x-7z-compressed", true},
      {"report.docx", "cd docx && zip -q -X ../report.docx '[Content_Types].xml' word/document.xml",
       "application/vnd.openxmlformats-officedocument.wordprocessingml.document", false},
      {"doc.odt", "cd odt && zip -q -X -0 ../doc.odt mimetype && zip -q -X ../doc.odt content.xml",
       "application/vnd.oasis.opendocument.text", true},
      {"book.epub",
       "cd epub && zip -q -X -0 ../book.epub mimetype && zip -q -X ../book.epub "
       "container.xml",
       "application/epub+zip", true},
      {"app.jar", "cd jar && zip -q -X ../app.jar META-INF/MANIFEST.MF", "application/java-archive",
       false},
      {"p.png", "convert -size 4x4 xc:red p.png", "image/png", true},
      {"p.jpg", "convert -size 4x4 xc:red p.jpg", "image/jpeg", true},
      {"p.gif", "convert -size 4x4 xc:red p.gif", "image/gif", true},
      {"p.tif", "convert -size 4x4 xc:red p.tif", "image/tiff", true},
      {"p.webp", "convert -size 4x4 xc:red p.webp", "image/webp", true},
      {"p.bmp", "convert -size 4x4 xc:red p.bmp", "image/bmp", true},
      {"text.txt", "true", "text/plain", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // Each command gets a fresh shell, so the `cd docx` of one case does not carry over to the
    // next. A missing tool ends the test here, before the remaining cases.
    ASSERT_EQ(std::system(("cd " + quoted(d) + " && " + c.make).c_str()), 0) << c.make;
    const auto path = d / c.file;
    EXPECT_EQ(detect_mime(path.string()), c.expected);
    if (c.file_agrees) {
      EXPECT_EQ(run_output("file -b --mime-type " + quoted(path)), c.expected);
    }
  }
}

TEST(Mime, ElfFile) {
  // The test program itself: an ELF file, executable or position-independent.
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  const auto mime = detect_mime(self.string());
  EXPECT_TRUE(mime == "application/x-sharedlib" || mime == "application/x-executable") << mime;
  const auto file_says = run_output("file -b --mime-type " + quoted(self));
  // file(1) may have another name for a position-independent program, so the two answers are
  // compared only when it gives one of the pair accepted above.
  if (file_says == "application/x-sharedlib" || file_says == "application/x-executable") {
    EXPECT_EQ(mime, file_says);
  }
  // A relocatable object made from nothing.
  TempDir dir;
  // Empty assembler input still gives a valid object file, so only `as` is needed and no source.
  const auto obj = dir.path() / "o.o";
  ASSERT_EQ(std::system(("printf '' | as -o " + quoted(obj) + " -").c_str()), 0);
  EXPECT_EQ(detect_mime(obj.string()), "application/x-object");
  EXPECT_EQ(run_output("file -b --mime-type " + quoted(obj)), "application/x-object");
}

TEST(Mime, ArchivePluginFollowsTheContent) {
  TempDir dir;
  const auto& d = dir.path();
  write_file(d / "notes.zip", "just some notes\n");
  write_file(d / "in.txt", "inside\n");
  // data.bin and a.zip hold the same bytes under two names, while report.zip has the layout of a
  // word-processor document under a zip name.
  ASSERT_EQ(std::system(("cd " + quoted(d) +
                         " && zip -q data.bin in.txt && cp data.bin a.zip "
                         "&& mkdir -p doc/word && printf '<T/>' > 'doc/[Content_Types].xml' "
                         "&& printf '<w/>' > doc/word/document.xml && cd doc && zip -q "
                         "../report.zip '[Content_Types].xml' word/document.xml")
                            .c_str()),
            0);
  // The plugin claims both the extension and the type, which lets the files tell the two apart:
  // notes.zip fits by extension only and is refused, data.bin fits by type only and is accepted.
  plugin_host::PluginManifest zipwell;
  zipwell.id = "zipwell";
  zipwell.kind = plugin_host::PluginKind::Packer;
  zipwell.packer = plugin_host::PackerSpec{};
  zipwell.packer->extensions = {"zip"};
  zipwell.packer->mime = {"application/zip"};
  const std::vector<plugin_host::PluginManifest> registry = {zipwell};
  const auto chosen = [&](const std::string& name) {
    // A null pointer means that no plugin fits; it becomes a text so that both outcomes compare
    // the same way.
    const auto* m =
        plugin_host::lookup_archive_plugin(registry, name, detect_mime((d / name).string()));
    return m ? m->id : std::string("(none)");
  };
  EXPECT_EQ(chosen("a.zip"), "zipwell");
  EXPECT_EQ(chosen("data.bin"), "zipwell");
  EXPECT_EQ(chosen("notes.zip"), "(none)");
  EXPECT_EQ(chosen("report.zip"), "(none)");  // a document, opened by its own program
}

}  // namespace
