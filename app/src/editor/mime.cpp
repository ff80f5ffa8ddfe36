/*
 * Determines a file's MIME type from its leading bytes and refines the result with its name. Both
 * entry points take the same path: sniff_mime looks for known signatures, normalize_sniffed_mime
 * replaces a few names, and guess_mime corrects the results that are too general. The byte helpers
 * work on a view of a buffer that the entry point supplies, and most read without checking bounds,
 * so the length tests before them have to stay.
 */
#include "editor/mime.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <vector>

#include <plimbar/utf8.hpp>

namespace plimbar::editor {

namespace {

using Bytes = std::span<const unsigned char>;

// False when the data is too short, so callers can test a signature without checking the length
// first. The comparison goes through unsigned char because plain char may be signed, and a byte
// such as 0x89 would then never be equal.
bool has_at(Bytes b, std::size_t offset, std::string_view sig) {
  if (b.size() < offset + sig.size()) return false;
  return std::equal(sig.begin(), sig.end(), b.begin() + static_cast<std::ptrdiff_t>(offset),
                    [](char s, unsigned char c) { return static_cast<unsigned char>(s) == c; });
}

// Low byte first: 14 00 reads as 20. The caller must have made sure that both bytes exist.
std::uint16_t le16(Bytes b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
std::uint32_t le32(Bytes b, std::size_t at) {
  // Each byte is widened before its shift; as a signed int, a last byte of 0x80 or more would not
  // fit after moving up 24 bits.
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) |
         (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// The view shares the buffer's memory and is not checked against its size.
std::string_view as_text(Bytes b, std::size_t at, std::size_t len) {
  return {reinterpret_cast<const char*>(b.data()) + at, len};
}

// One local file header of a ZIP archive at `at`: the member name and where its data starts.
struct ZipMember {
  std::string_view name;
  std::uint16_t method = 0;
  std::uint32_t compressed_size = 0;
  std::size_t data = 0;
};

// Reads the fixed 30-byte header, then the name. Only the name has to lie inside the window; the
// data offset may point past its end, so it must be checked before use. Example: a header at 0
// with the name mimetype (8 bytes) and no extra field puts the data at 38.
std::optional<ZipMember> zip_member_at(Bytes b, std::size_t at) {
  if (!has_at(b, at, "PK\x03\x04") || b.size() < at + 30) return std::nullopt;
  const std::size_t name_len = le16(b, at + 26);
  const std::size_t extra_len = le16(b, at + 28);
  if (b.size() < at + 30 + name_len) return std::nullopt;
  return ZipMember{as_text(b, at + 30, name_len), le16(b, at + 8), le32(b, at + 18),
                   at + 30 + name_len + extra_len};
}

// Office Open XML keeps its parts under a folder that names the kind of document; the folder's
// first member usually follows the content-types and relationship members closely.
std::string ooxml_type(Bytes b) {
  static constexpr std::string_view sig = "PK\x03\x04";
  const auto* first = b.data();
  const auto* last = b.data() + b.size();
  // Looks for each header signature instead of jumping from member to member by size, since a ZIP
  // written as a stream may carry a size of 0 in its local headers. Stepping on by one byte after
  // a match lets the search go past it.
  for (auto it = first; (it = std::search(it, last, sig.begin(), sig.end(),
                                          [](unsigned char c, char s) {
                                            return c == static_cast<unsigned char>(s);
                                          })) != last;
       ++it) {
    const auto m = zip_member_at(b, static_cast<std::size_t>(it - first));
    // The signature may also turn up inside other data or be cut off by the end of the window, so
    // a header that cannot be read does not stop the search.
    if (!m) continue;
    if (m->name.starts_with("word/"))
      return "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
    if (m->name.starts_with("xl/"))
      return "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
    if (m->name.starts_with("ppt/"))
      return "application/vnd.openxmlformats-officedocument.presentationml.presentation";
  }
  // An office document of a kind not seen in the window: not something to open as a ZIP.
  return "application/octet-stream";
}

// ZIP-based formats tell themselves apart by their first member.
std::string zip_type(Bytes b) {
  const auto m = zip_member_at(b, 0);
  // The caller has already seen the signature, so a header that is cut off still means a ZIP, just
  // of no particular kind.
  if (!m) return "application/zip";
  // Method 0 means stored without compression, so the member's data can be read directly as text.
  if (m->name == "mimetype" && m->method == 0) {
    // OpenDocument and EPUB: the stored first member holds the type itself.
    const std::size_t len = std::min<std::size_t>(m->compressed_size, 128);
    if (b.size() >= m->data + len) {
      const auto type = as_text(b, m->data, len);
      // The text found here is returned as the type, so it must be the EPUB type exactly, or start
      // with the OpenDocument prefix and consist only of characters from the listed set.
      if (type == "application/epub+zip" ||
          (type.starts_with("application/vnd.oasis.opendocument.") &&
           std::all_of(type.begin(), type.end(), [](char c) {
             return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
                    c == '/';
           })))
        return std::string(type);
    }
    return "application/zip";
  }
  if (m->name == "[Content_Types].xml" || m->name == "_rels/.rels") return ooxml_type(b);
  if (m->name == "META-INF/MANIFEST.MF" || m->name == "META-INF/")
    return "application/java-archive";
  return "application/zip";
}

std::string elf_type(Bytes b) {
  // The type field occupies bytes 16 and 17, so 18 bytes are needed to read it.
  if (b.size() < 18) return "application/x-executable";
  const bool big = b[5] == 2;
  // Byte 5 gives the file's byte order, with 2 for big-endian. The bytes 03 00 in a little-endian
  // file give 3, but 00 03 is needed for the same value in a big-endian one.
  const unsigned type = big ? (b[16] << 8) | b[17] : b[16] | (b[17] << 8);
  switch (type) {
    case 1:
      return "application/x-object";
    // Position-independent executables carry this type too, so they are reported as shared
    // libraries.
    case 3:
      return "application/x-sharedlib";
    case 4:
      return "application/x-coredump";
    default:
      return "application/x-executable";
  }
}

struct Signature {
  // Counted from the start of the file. A tar's five signature bytes begin at 257, so fewer than
  // 262 bytes can never match it.
  std::size_t offset;
  // Entries are written with the sv suffix because some contain zero bytes, where a view made from
  // a plain literal would end.
  std::string_view bytes;
  std::string_view mime;
};

using namespace std::string_view_literals;

// Leading-byte signatures, first match wins. Formats that need more than a fixed prefix (ZIP,
// RIFF, ISO BMFF, ELF) are told apart in `sniff_mime` itself.
constexpr std::array kSignatures{
    Signature{0, "\x1f\x8b"sv, "application/gzip"},
    Signature{0, "BZh"sv, "application/x-bzip2"},
    Signature{0,
              "\xfd"
              "7zXZ\x00"sv,
              "application/x-xz"},
    Signature{0, "\x28\xb5\x2f\xfd"sv, "application/zstd"},
    Signature{0, "\x1f\x9d"sv, "application/x-compress"},
    Signature{0, "\x04\x22\x4d\x18"sv, "application/x-lz4"},
    Signature{0, "LZIP"sv, "application/x-lzip"},
    Signature{0, "7z\xbc\xaf\x27\x1c"sv, "application/x-7z-compressed"},
    Signature{0, "Rar!\x1a\x07"sv, "application/vnd.rar"},
    Signature{0, "MSCF\x00\x00\x00\x00"sv, "application/vnd.ms-cab-compressed"},
    Signature{0, "!<arch>\ndebian"sv, "application/vnd.debian.binary-package"},
    Signature{0, "!<arch>\n"sv, "application/x-archive"},
    Signature{0, "\xed\xab\xee\xdb"sv, "application/x-rpm"},
    Signature{257, "ustar"sv, "application/x-tar"},
    Signature{32769, "CD001"sv, "application/x-iso9660-image"},
    Signature{0, "%PDF-"sv, "application/pdf"},
    Signature{0, "%!PS"sv, "application/postscript"},
    Signature{0, "SQLite format 3\x00"sv, "application/vnd.sqlite3"},
    Signature{0,
              "\x00"
              "asm"sv,
              "application/wasm"},
    Signature{0, "\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1"sv, "application/x-ole-storage"},
    Signature{0, "MZ"sv, "application/x-dosexec"},
    Signature{0, "\x89PNG\r\n\x1a\n"sv, "image/png"},
    Signature{0, "\xff\xd8\xff"sv, "image/jpeg"},
    Signature{0, "GIF87a"sv, "image/gif"},
    Signature{0, "GIF89a"sv, "image/gif"},
    Signature{0, "II*\x00"sv, "image/tiff"},
    Signature{0, "MM\x00*"sv, "image/tiff"},
    Signature{0, "8BPS"sv, "image/vnd.adobe.photoshop"},
    Signature{0, "DDS "sv, "image/vnd.ms-dds"},
    Signature{0, "#?RADIANCE"sv, "image/vnd.radiance"},
    Signature{0, "#?RGBE"sv, "image/vnd.radiance"},
    Signature{0, "qoif"sv, "image/x-qoi"},
    Signature{0, "\x76\x2f\x31\x01"sv, "image/x-exr"},
    Signature{0, "\x00\x00\x00\x0cjP  \r\n\x87\n"sv, "image/jp2"},
    Signature{0, "\x00\x00\x01\x00"sv, "image/vnd.microsoft.icon"},
    Signature{0, "icns"sv, "image/x-icns"},
    Signature{0, "OggS"sv, "audio/ogg"},
    Signature{0, "fLaC"sv, "audio/flac"},
    Signature{0, "ID3"sv, "audio/mpeg"},
    Signature{0, "\x1a\x45\xdf\xa3"sv, "video/x-matroska"},
    Signature{0, "wOFF"sv, "font/woff"},
    Signature{0, "wOF2"sv, "font/woff2"},
    Signature{0, "OTTO"sv, "font/otf"},
    Signature{0, "\x00\x01\x00\x00\x00"sv, "font/ttf"},
};

// Bytes 4 to 7 must read ftyp, and the four after them name the main brand, blanks included, as in
// "qt  ". A brand that is not listed counts as MP4 video; no type at all means the data is not in
// this format.
std::optional<std::string> iso_bmff_type(Bytes b) {
  if (!has_at(b, 4, "ftyp") || b.size() < 12) return std::nullopt;
  const auto brand = as_text(b, 8, 4);
  if (brand == "avif" || brand == "avis") return "image/avif";
  if (brand == "heic" || brand == "heix" || brand == "mif1" || brand == "msf1") return "image/heic";
  if (brand == "qt  ") return "video/quicktime";
  if (brand == "M4A ") return "audio/mp4";
  return "video/mp4";
}

}  // namespace

// Tests the container formats first, since they need more than a fixed prefix, then goes through
// the table in order. A Debian package is also an ar archive, so its longer signature has to stand
// ahead of the general one. No result means that nothing matched, which sniffed_type turns into
// application/octet-stream.
std::optional<std::string> sniff_mime(std::span<const unsigned char> bytes) {
  const Bytes b = bytes.first(std::min(bytes.size(), kSniffWindow));
  if (has_at(b, 0, "PK\x03\x04")) return zip_type(b);
  if (has_at(b, 0, "PK\x05\x06")) return "application/zip";  // an empty archive
  if (has_at(b, 0,
             "\x7f"
             "ELF"))
    return elf_type(b);
  // A RIFF file with another form falls through to the later tests instead of getting a type here.
  if (has_at(b, 0, "RIFF") && b.size() >= 12) {
    const auto form = as_text(b, 8, 4);
    if (form == "WEBP") return "image/webp";
    if (form == "WAVE") return "audio/x-wav";
    if (form == "AVI ") return "video/x-msvideo";
  }
  if (auto t = iso_bmff_type(b)) return t;
  for (const auto& s : kSignatures)
    if (has_at(b, s.offset, s.bytes)) return std::string(s.mime);
  return std::nullopt;
}

// Both entry points pass through here, so the names on the left never reach their callers. Types
// not listed are returned unchanged.
std::string normalize_sniffed_mime(std::string_view mime) {
  if (mime == "image/vnd.ms-dds") return "image/x-dds";
  if (mime == "image/vnd.radiance") return "image/x-hdr";
  if (mime == "image/x-qoi") return "image/qoi";
  if (mime == "application/x-dosexec") return "application/vnd.microsoft.portable-executable";
  return std::string(mime);
}

namespace {

std::uint32_t be32(Bytes b, std::size_t at) {
  return (static_cast<std::uint32_t>(b[at]) << 24) | (static_cast<std::uint32_t>(b[at + 1]) << 16) |
         (static_cast<std::uint32_t>(b[at + 2]) << 8) | static_cast<std::uint32_t>(b[at + 3]);
}

bool is_mach_o(Bytes h) {
  if (h.size() < 4) return false;
  for (auto magic :
       {"\xce\xfa\xed\xfe"sv, "\xcf\xfa\xed\xfe"sv, "\xfe\xed\xfa\xce"sv, "\xfe\xed\xfa\xcf"sv})
    if (has_at(h, 0, magic)) return true;
  // Universal Mach-O binaries and Java class files share these four bytes. The next four hold a
  // small architecture count in the first case and the class file version in the second: Java 8
  // gives 52, which is over the limit of 30 and so is rejected.
  if (h.size() >= 8 && has_at(h, 0, "\xca\xfe\xba\xbe"sv)) {
    const auto count = be32(h, 4);
    return count >= 1 && count <= 30;
  }
  return false;
}

// Skips a byte order mark and blanks, then wants <svg in upper or lower case. A file that opens
// with anything else, an XML declaration included, does not match.
bool is_svg_text(Bytes h) {
  std::size_t i = has_at(h, 0, "\xef\xbb\xbf") ? 3 : 0;
  while (i < h.size() && (h[i] == '\t' || h[i] == '\n' || h[i] == '\r' || h[i] == ' '))
    ++i;
  // The subtraction cannot wrap around, because i never passes the size: the mark is skipped only
  // when its three bytes are there.
  if (h.size() - i < 4) return false;
  static constexpr std::string_view svg = "<svg";
  for (std::size_t k = 0; k < 4; ++k) {
    unsigned char c = h[i + k];
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
    if (c != static_cast<unsigned char>(svg[k])) return false;
  }
  return true;
}

bool is_plain_text(Bytes head) {
  const Bytes w = head.first(std::min(head.size(), kCorrectionWindow));
  if (w.empty()) return false;
  if (!plimbar::is_valid_utf8_head(as_text(w, 0, w.size()))) return false;
  std::size_t controls = 0;
  for (const unsigned char c : w) {
    // A single zero byte rules out text, whatever the rest looks like.
    if (c == 0) return false;
    // The codes 9 to 13 are tab, line breaks and form feed, which are normal in text and not
    // counted.
    if (c < 32 && (c < 9 || c > 13)) ++controls;
  }
  // Control characters must make up less than one percent: one in 200 bytes passes (100 < 200),
  // one in 100 does not (100 < 100). Up to 100 bytes, none is accepted.
  return controls * 100 < w.size();
}

}  // namespace

std::string guess_mime(std::string_view sniffed, std::span<const unsigned char> head,
                       const std::optional<std::string>& name) {
  // Without a name no suffix matches, and the compressed types stay general. The comparison is
  // case-sensitive, so .TAR.GZ is not taken for .tar.gz.
  const auto ends = [&](std::string_view suffix) { return name && name->ends_with(suffix); };
  if (sniffed == "application/gzip") {
    if (ends(".tar.gz") || ends(".tgz")) return "application/x-compressed-tar";
    if (ends(".svgz")) return "image/svg+xml";
    return std::string(sniffed);
  }
  if (sniffed == "application/x-bzip2")
    return ends(".tar.bz2") ? "application/x-bzip-compressed-tar" : std::string(sniffed);
  if (sniffed == "application/x-xz")
    return ends(".tar.xz") ? "application/x-xz-compressed-tar" : std::string(sniffed);
  if (sniffed == "application/zstd")
    return ends(".tar.zst") ? "application/x-zstd-compressed-tar" : std::string(sniffed);
  // Unknown content, files that could not be read and office documents of an undecided kind all
  // arrive here. SVG must be tested before plain text, because an SVG file would pass as plain
  // text as well. If nothing fits, the general type stays.
  if (sniffed == "application/octet-stream") {
    if (is_mach_o(head)) return "application/x-mach-binary";
    if (has_at(head, 0, "BM")) return "image/bmp";
    if (is_svg_text(head)) return "image/svg+xml";
    if (is_plain_text(head)) return "text/plain";
  }
  return std::string(sniffed);
}

namespace {

std::string sniffed_type(Bytes read) {
  // An empty file gets a type of its own, which guess_mime passes on unchanged.
  if (read.empty()) return "application/x-empty";
  return normalize_sniffed_mime(sniff_mime(read).value_or("application/octet-stream"));
}

// The last path component as text, when it is valid UTF-8.
std::optional<std::string> file_name_of(const std::string& path) {
  auto slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  const auto b = std::span(reinterpret_cast<const unsigned char*>(name.data()), name.size());
  // A name that is not valid UTF-8 counts as no name, so the type then rests on the content alone.
  if (!plimbar::is_valid_utf8(as_text(b, 0, b.size()))) return std::nullopt;
  return name;
}

}  // namespace

std::string detect_mime(const std::string& path) {
  std::vector<unsigned char> buf(kSniffWindow, 0);
  std::size_t got = 0;
  bool failed = false;
  // Non-blocking open: a FIFO without a writer (or a device) must not hold the caller. Only a
  // regular file is read at all.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  struct stat st {};
  const bool regular = fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (!regular) {
    failed = true;
  } else {
    // A read may return fewer bytes than asked for, so it repeats until the window is full or the
    // file ends.
    while (got < buf.size()) {
      const auto r = ::read(fd, buf.data() + got, buf.size() - got);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        // An error part way drops the bytes already read. The separate read of the head below is
        // still tried and may yet find a type.
        failed = true;
        break;
      }
      if (r == 0) break;
      got += static_cast<std::size_t>(r);
    }
  }
  const std::string sniffed = failed
                                  ? std::string("application/octet-stream")
                                  : sniffed_type(std::span<const unsigned char>(buf.data(), got));

  // The head for the correction step: one read of up to 8 KiB from the start.
  std::array<unsigned char, kCorrectionWindow> head{};
  std::size_t head_len = 0;
  if (regular) {
    ssize_t r;
    do {
      // Reads from offset 0 regardless of how far the loop above has moved the file position. On
      // an error the head stays empty, and no content test in guess_mime accepts that.
      r = ::pread(fd, head.data(), head.size(), 0);
    } while (r < 0 && errno == EINTR);
    if (r > 0) head_len = static_cast<std::size_t>(r);
  }
  // Tests the descriptor and not the regular flag, because a device or folder that was opened but
  // not read has to be closed too.
  if (fd >= 0) ::close(fd);
  return guess_mime(sniffed, std::span<const unsigned char>(head.data(), head_len),
                    file_name_of(path));
}

// Runs the same steps on bytes already in memory. The minimum is needed because taking more bytes
// than the span holds is undefined.
std::string detect_mime_from_bytes(std::span<const unsigned char> bytes,
                                   const std::optional<std::string>& name) {
  return guess_mime(sniffed_type(bytes.first(std::min(bytes.size(), kSniffWindow))), bytes, name);
}

}  // namespace plimbar::editor
