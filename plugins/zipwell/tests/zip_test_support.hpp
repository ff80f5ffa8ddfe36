/*
 * Tests here drive a ZipState in process: call sends one request, and the helpers after it turn
 * the reply into plain values or test failures. Archives for it can be built byte by byte with
 * RawZip, and the unzip and 7zz wrappers give a second opinion from outside on archives on disk.
 * The request helpers record a failure on an error reply without throwing, so the test carries on
 * with an empty value. A stream takes two steps: the id from open_stream goes to read_stream,
 * which drains it.
 */
#pragma once
// Shared by the zipwell tests: the test kit's temporary folders and tool runs, and a small
// writer of hand-made ZIP files for names and fields the usual tools never produce.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

#include "zip_state.hpp"

namespace zipwell::test {

namespace fs = std::filesystem;
using plugin_protocol::Bytes;
using plugin_protocol::ErrorCode;
using plugin_protocol::Reply;
namespace op = plugin_protocol::op;
namespace reply = plugin_protocol::reply;

using testkit::read_file;
using testkit::run;
using testkit::RunResult;
using testkit::TempDir;
using testkit::write_file;

inline std::string text(const Bytes& bytes) {
  return {bytes.begin(), bytes.end()};
}
inline Bytes bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

// `unzip -t` passes on the archive.
inline ::testing::AssertionResult unzip_tests_ok(const std::string& archive) {
  // Status 0 is the only pass. unzip exits with 1 for mere warnings, so an archive it can read but
  // complains about fails here too.
  RunResult r = run({"unzip", "-t", archive});
  if (r.status == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "unzip -t " << archive << ":\n" << r.output;
}

// `7zz t` with a password passes on the archive.
inline ::testing::AssertionResult sevenzip_tests_ok(const std::string& archive,
                                                    const std::string& password) {
  // 7-Zip takes the password attached to the switch, so both form one argument; as separate
  // arguments the password would be read as a file name.
  RunResult r = run({"7zz", "t", "-p" + password, archive});
  if (r.status == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "7zz t " << archive << ":\n" << r.output;
}

// A member's bytes as `unzip -p` extracts them.
inline std::string unzip_member(const std::string& archive, const std::string& name) {
  // The exit status is dropped, so a failed extraction shows only as text that differs from what
  // the test expects.
  return run({"unzip", "-p", archive, name}).output;
}

// Hand-made ZIP files: exactly the names, methods and fields a test asks for.
class RawZip {
 public:
  struct Member {
    std::string name;          // raw bytes
    std::string data;          // uncompressed content
    std::uint16_t method = 0;  // 0 stored, 8 Deflate, 93 Zstandard
    std::uint8_t host = 3;     // 3 Unix, 0 MS-DOS
    // The upper 16 bits hold the Unix mode, here a regular file with rw-r--r--, giving 0x81A40000.
    std::uint32_t attributes = 0100644u << 16;
    // The day sits in bits 0-4, the month in bits 5-8 and the years since 1980 above them, so 0x21
    // is day 1, month 1, year 0. Zero would name no real day.
    std::uint16_t dos_date = 0x21;  // 1980-01-01
    std::uint16_t dos_time = 0;
    std::optional<std::uint32_t> extended_mtime;
    // Replaces the size in both headers only. With 5 bytes of data and 100 here, the headers say
    // 100 while the CRC and the packed size still describe the 5 bytes.
    std::optional<std::uint32_t> declared_size;  // lie about the uncompressed size
  };

  // Names are not checked, so duplicates are kept and written in the order added.
  void add(Member member) { members_.push_back(std::move(member)); }

  // One pass fills two buffers: local headers with their data go to out, matching directory
  // records to central, which is appended once its start is known. No ZIP64 records are written,
  // so the member count and name lengths must fit 16 bits, sizes and offsets 32.
  std::string build(std::string_view comment = {}) const {
    std::string out;
    std::string central;
    for (const auto& m : members_) {
      std::string packed = compress(m);
      std::uint32_t crc = static_cast<std::uint32_t>(crc32(
          0, reinterpret_cast<const Bytef*>(m.data.data()), static_cast<uInt>(m.data.size())));
      std::uint32_t size = m.declared_size.value_or(static_cast<std::uint32_t>(m.data.size()));
      std::string extra;
      if (m.extended_mtime) {
        // The extended timestamp field: its tag, a length of 5, a flag byte saying that only the
        // modification time follows, then the 4-byte time. With the 4 bytes of tag and length it
        // adds 9 bytes to extra.
        put16(extra, 0x5455);
        put16(extra, 5);
        extra.push_back(1);
        put32(extra, *m.extended_mtime);
      }
      // Must be taken before the local header is appended, since the directory record points at
      // the header's first byte.
      auto offset = static_cast<std::uint32_t>(out.size());
      put32(out, 0x04034b50);
      put16(out, 20);
      // No flags: the name is not marked as UTF-8, and no data descriptor follows, so the CRC and
      // sizes must be final in this header.
      put16(out, 0);
      put16(out, m.method);
      put16(out, m.dos_time);
      put16(out, m.dos_date);
      put32(out, crc);
      put32(out, static_cast<std::uint32_t>(packed.size()));
      put32(out, size);
      put16(out, static_cast<std::uint16_t>(m.name.size()));
      put16(out, static_cast<std::uint16_t>(extra.size()));
      out += m.name;
      out += extra;
      out += packed;
      put32(central, 0x02014b50);
      // The high byte names the host system that decides how the attributes are read; host 3 gives
      // 0x0314.
      put16(central, static_cast<std::uint16_t>((m.host << 8) | 20));
      put16(central, 20);
      put16(central, 0);
      put16(central, m.method);
      put16(central, m.dos_time);
      put16(central, m.dos_date);
      put32(central, crc);
      put32(central, static_cast<std::uint32_t>(packed.size()));
      put32(central, size);
      put16(central, static_cast<std::uint16_t>(m.name.size()));
      put16(central, static_cast<std::uint16_t>(extra.size()));
      put16(central, 0);
      put16(central, 0);
      put16(central, 0);
      put32(central, m.attributes);
      put32(central, offset);
      central += m.name;
      central += extra;
    }
    auto central_offset = static_cast<std::uint32_t>(out.size());
    out += central;
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, static_cast<std::uint16_t>(members_.size()));
    put16(out, static_cast<std::uint16_t>(members_.size()));
    put32(out, static_cast<std::uint32_t>(central.size()));
    put32(out, central_offset);
    put16(out, static_cast<std::uint16_t>(comment.size()));
    out += comment;
    return out;
  }

  // Low byte first, as ZIP requires on any machine: 0x5455 becomes the bytes 55 54.
  static void put16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>(v >> 8));
  }
  static void put32(std::string& out, std::uint32_t v) {
    put16(out, static_cast<std::uint16_t>(v & 0xffff));
    put16(out, static_cast<std::uint16_t>(v >> 16));
  }

 private:
  // A method other than 8 or 93 returns the data unchanged while the headers still carry its
  // number, so a test can declare a method that was never applied.
  static std::string compress(const Member& m) {
    if (m.method == 93) {
      std::string out(ZSTD_compressBound(m.data.size()), '\0');
      out.resize(ZSTD_compress(out.data(), out.size(), m.data.data(), m.data.size(), 3));
      return out;
    }
    if (m.method == 8) {
      z_stream z{};
      // Negative window bits give raw Deflate without the zlib header and trailer, which is the
      // form ZIP members hold.
      deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
      // The bound depends on the settings just initialised, and a buffer this large lets the
      // single Z_FINISH call below complete.
      std::string out(deflateBound(&z, static_cast<uLong>(m.data.size())), '\0');
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(m.data.data()));
      z.avail_in = static_cast<uInt>(m.data.size());
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = static_cast<uInt>(out.size());
      deflate(&z, Z_FINISH);
      out.resize(z.total_out);
      deflateEnd(&z);
      return out;
    }
    return m.data;
  }
  std::vector<Member> members_;
};

// One request answered by the plugin state, as the serve loop would.
inline Reply call(ZipState& state, plugin_protocol::Op op,
                  plugin_protocol::ProgressSink sink = {}) {
  return zip_handle(state, 1, op, sink);
}

// The pointer leads into r, so r must outlive it; null means the reply is not an error.
inline const reply::Error* as_error(const Reply& r) {
  return std::get_if<reply::Error>(&r);
}

// Asserts an error reply with this code and message.
#define EXPECT_ZIP_ERROR(reply_expr, code_value, message_text)             \
  do {                                                                     \
    Reply zip_error_reply_ = (reply_expr);                                 \
    const auto* zip_error_ = std::get_if<reply::Error>(&zip_error_reply_); \
    ASSERT_NE(zip_error_, nullptr) << "expected an error reply";           \
    EXPECT_EQ(zip_error_->code, (code_value));                             \
    EXPECT_EQ(zip_error_->message, (message_text));                        \
  } while (0)

inline void expect_ok(const Reply& r) {
  if (const auto* e = as_error(r)) {
    ADD_FAILURE() << "error reply " << static_cast<int>(e->code) << ": " << e->message;
  } else {
    // A reply of another kind, such as a listing, fails as well and is named in the message.
    EXPECT_TRUE(std::holds_alternative<reply::Ok>(r)) << plugin_protocol::reply_name(r);
  }
}

inline std::vector<plugin_protocol::Entry> list(ZipState& state, const std::string& path) {
  Reply r = call(state, op::ListDir{path});
  if (const auto* e = as_error(r)) ADD_FAILURE() << "ListDir " << path << ": " << e->message;
  if (auto* entries = std::get_if<reply::Entries>(&r)) return entries->entries;
  return {};
}

// Keeps the listing's order and marks folders with a slash, so a folder docs compares as "docs/".
inline std::vector<std::string> names(const std::vector<plugin_protocol::Entry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries)
    out.push_back(e.is_dir ? e.name + "/" : e.name);
  return out;
}

inline std::string read_member(ZipState& state, const std::string& path) {
  Reply r = call(state, op::Read{path, 1u << 30});
  if (const auto* e = as_error(r)) ADD_FAILURE() << "Read " << path << ": " << e->message;
  if (auto* b = std::get_if<reply::Bytes>(&r)) return text(b->data);
  return {};
}

}  // namespace zipwell::test

namespace zipwell::test {
// Reads an open stream to its end; an error reply ends it with a failure.
inline std::string read_stream(ZipState& state, std::uint64_t id) {
  std::string got;
  for (;;) {
    Reply r = call(state, op::ReadStream{id});
    if (const auto* e = as_error(r)) {
      ADD_FAILURE() << "ReadStream: " << e->message;
      return got;
    }
    const auto& data = std::get<reply::Bytes>(r).data;
    // An empty piece marks the end of the stream, so the loop relies on every earlier piece
    // holding at least one byte.
    if (data.empty()) return got;
    got += text(data);
  }
}

inline std::uint64_t open_stream(ZipState& state, const std::string& path) {
  Reply r = call(state, op::OpenStream{path});
  if (const auto* e = as_error(r)) ADD_FAILURE() << "OpenStream " << path << ": " << e->message;
  if (auto* id = std::get_if<reply::StreamId>(&r)) return id->id;
  return 0;
}
}  // namespace zipwell::test
