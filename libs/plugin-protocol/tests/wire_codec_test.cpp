#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>
#include <plimbar/utf8.hpp>

#include <csignal>
#include <cstring>
#include <thread>

#include "plugin_protocol/message_writer.hpp"
#include "plugin_protocol/wire.hpp"

namespace pp = plugin_protocol;
using pp::Bytes;

namespace {

struct SocketPair {
  int a = -1, b = -1;
  SocketPair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    a = fds[0];
    b = fds[1];
  }
  ~SocketPair() {
    if (a >= 0) close(a);
    if (b >= 0) close(b);
  }
  void close_a() {
    close(a);
    a = -1;
  }
  void send_raw(const void* p, std::size_t n) const { ASSERT_EQ(write(a, p, n), ssize_t(n)); }
};

std::uint64_t word(const Bytes& b, std::size_t i) {
  std::uint64_t w;
  std::memcpy(&w, b.data() + 8 * i, 8);
  return w;
}

pp::WireMessage read_one(int fd) {
  auto r = pp::read_plugin_message(fd);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  if (!r) return {};
  EXPECT_TRUE(std::holds_alternative<pp::WireMessage>(*r));
  return std::get<pp::WireMessage>(*r);
}

pp::Entry sample_entry(std::string name) {
  return pp::Entry{std::move(name), 1234, 1700000000, 0100644, false, false};
}

}  // namespace

TEST(WireGolden, HelloZipIsFiftySixBytes) {
  Bytes b = pp::encode_message(pp::Hello{1, "zip"});
  ASSERT_EQ(b.size(), 56u);
  EXPECT_EQ(word(b, 0), std::uint64_t(6) << 32);  // one segment of six words
  EXPECT_EQ(word(b, 1), 0x0001000100000000ull);   // root pointer: struct at +0, (1, 1)
  EXPECT_EQ(word(b, 2), 0u);                      // WireMessage tag 0 (Hello)
  EXPECT_EQ(word(b, 3), 0x0001000100000000ull);   // p0 -> Hello (1, 1), offset 0
  EXPECT_EQ(word(b, 4), 1u);                      // version 1
  EXPECT_EQ(word(b, 5), 0x0000002200000001ull);   // Text of 4 bytes, offset 0
  EXPECT_EQ(std::memcmp(b.data() + 48, "zip\0\0\0\0\0", 8), 0);
}

TEST(WireGolden, FieldPositions) {
  // Request: id w0, op tag bits 64-79, stream id w2.
  Bytes r = pp::encode_message(pp::Request{7, pp::op::CloseStream{99}});
  // root ptr, WireMessage data, p0, then Request (3, 1)
  EXPECT_EQ(word(r, 2), 1u);                                  // tag Request
  EXPECT_EQ(word(r, 3) >> 32, std::uint64_t(3 | (1 << 16)));  // (3 data words, 1 pointer)
  EXPECT_EQ(word(r, 4), 7u);
  EXPECT_EQ(word(r, 5), 16u);  // CloseStream travels as 16
  EXPECT_EQ(word(r, 6), 99u);
  EXPECT_EQ(word(r, 7), 0u);  // payload pointer null

  Bytes rl = pp::encode_message(pp::Request{1, pp::op::RenderLevel{3, "seg", 10}});
  EXPECT_EQ(word(rl, 5), 21u);
  Bytes rr = pp::encode_message(pp::Request{1, pp::op::RenderRegion{}});
  EXPECT_EQ(word(rr, 5), 22u);
  Bytes rd = pp::encode_message(pp::Request{1, pp::op::ReadRange{"/a", 5, 6}});
  EXPECT_EQ(word(rd, 5), 9u);
  // Other ops carry a zero stream id even when built from a value that has none.
  EXPECT_EQ(word(rd, 6), 0u);

  // Response: value word w2 for StreamId, pointer null.
  Bytes s = pp::encode_message(pp::Response{5, pp::reply::StreamId{42}});
  EXPECT_EQ(word(s, 2), 2u);
  EXPECT_EQ(word(s, 4), 5u);
  EXPECT_EQ(word(s, 5), 7u);
  EXPECT_EQ(word(s, 6), 42u);
  EXPECT_EQ(word(s, 7), 0u);

  // Caps with flags 9 and 10 only: byte 0 is 0, byte 1 is 0x06.
  pp::Caps c;
  c.stat_tree = c.add_local = true;
  Bytes cb = pp::encode_message(pp::Response{1, pp::reply::Caps{c}});
  EXPECT_EQ(word(cb, 5), 4u);
  EXPECT_EQ(word(cb, 8), 0x0600u);

  // Progress: id w0, done w1, message p0.
  Bytes pr = pp::encode_message(pp::Progress{3, 77, "x"});
  EXPECT_EQ(word(pr, 2), 3u);
  EXPECT_EQ(word(pr, 4), 3u);
  EXPECT_EQ(word(pr, 5), 77u);
}

TEST(WireGolden, EntryMtimeBits) {
  pp::Entry none{"a", 5, std::nullopt, 0755, true, true};
  pp::Entry minus{"b", 6, -1, 0644, false, false};
  Bytes b = pp::encode_message(pp::Response{1, pp::reply::Entries{{none, minus}}});
  // root ptr, WireMessage (1 word), p0, Response (3 words + p0), list tag word, two entries.
  const std::size_t first = 1 + 1 + 1 + 1 + 3 + 1 + 1;
  EXPECT_EQ(word(b, first) & 0xFFFFFFFF, 0b011u);
  EXPECT_EQ(word(b, first) >> 32, 0755u);
  EXPECT_EQ(word(b, first + 1), 5u);
  EXPECT_EQ(word(b, first + 2), 0u);
  EXPECT_EQ(word(b, first + 4) & 0xFFFFFFFF, 0b100u);
  EXPECT_EQ(word(b, first + 6), ~0ull);
}

TEST(WireRoundTrip, EveryOpAndReply) {
  std::vector<pp::PackEntry> entries{{"/home/u/a", "a"}, {"/home/u/dir", "dir/sub"}};
  std::vector<pp::Op> ops = {
      pp::op::ListDir{"/a/b"},
      pp::op::Mkdir{"/new"},
      pp::op::Rename{"/x", "/y"},
      pp::op::Remove{"/z", true},
      pp::op::Trash{"/t"},
      pp::op::Read{"/r", 1 << 20},
      pp::op::Write{"/w", Bytes{1, 2, 3, 0, 255}},
      pp::op::Caps{},
      pp::op::Render{"in", 10, "out", 20, "/f.svg"},
      pp::op::RenderLevel{2, "out", 99},
      pp::op::RenderRegion{1, 2, 3, 4, 5, "seg", 1000},
      pp::op::ReadRange{"/big", 1ull << 40, 4096},
      pp::op::WriteChunk{"/c", 12, Bytes(5000, 7)},
      pp::op::Pack{3, true, true, 1 << 30, "/tmp/x.7z", entries, "pässword"},
      pp::op::Unlock{"secret"},
      pp::op::Stat{"/s"},
      pp::op::OpenStream{"/o"},
      pp::op::ReadStream{~0ull},
      pp::op::CloseStream{17},
      pp::op::Upload{"/local", "/remote", 5, 6},
      pp::op::Download{"/remote", "/local", 7, 8},
      pp::op::StatTree{"/tree"},
      pp::op::AddLocal{true, entries},
  };
  ASSERT_EQ(ops.size(), std::variant_size_v<pp::Op>);
  std::vector<pp::Reply> replies = {
      pp::reply::Ok{},
      pp::reply::Error{pp::ErrorCode::PermissionDenied, "nope"},
      pp::reply::Entries{
          {sample_entry("one"), pp::Entry{"zwei ünïcode", 0, std::nullopt, 0, true, false}}},
      pp::reply::Bytes{Bytes(100, 9)},
      pp::reply::Caps{pp::Caps::from_bits(0b10101010101)},
      pp::reply::Rendered{123},
      pp::reply::Entry{sample_entry("e")},
      pp::reply::StreamId{77},
      pp::reply::TreeStats{1ull << 50, 12},
  };
  ASSERT_EQ(replies.size(), std::variant_size_v<pp::Reply>);

  std::vector<pp::WireMessage> messages{pp::Hello{1, "tarwell"}, pp::Progress{9, 10, "packing"}};
  std::uint64_t id = 1;
  for (auto& o : ops)
    messages.push_back(pp::Request{id++, o});
  for (auto& r : replies)
    messages.push_back(pp::Response{id++, r});

  SocketPair sp;
  // Both directions over a real socket: the writer thread sends everything in one go.
  std::thread writer([&] {
    for (auto& m : messages)
      ASSERT_TRUE(pp::write_message(sp.a, m).has_value());
    sp.close_a();
  });
  for (auto& m : messages) {
    pp::WireMessage got = read_one(sp.b);
    EXPECT_EQ(got, m) << "message index " << (&m - messages.data());
  }
  writer.join();
  auto end = pp::read_plugin_message(sp.b);
  ASSERT_TRUE(end.has_value());
  EXPECT_TRUE(std::holds_alternative<pp::EndOfStream>(*end));
  for (auto& m : messages)
    EXPECT_EQ(*pp::decode_framed(pp::encode_message(m)), m);
}

TEST(WireFraming, TwoMessagesInOneWriteAndLargePayloads) {
  SocketPair sp;
  Bytes both = pp::encode_message(pp::Progress{1, 2, "a"});
  Bytes second = pp::encode_message(pp::Hello{1, "b"});
  both.insert(both.end(), second.begin(), second.end());
  sp.send_raw(both.data(), both.size());
  EXPECT_EQ(read_one(sp.b), pp::WireMessage(pp::Progress{1, 2, "a"}));
  EXPECT_EQ(read_one(sp.b), pp::WireMessage(pp::Hello{1, "b"}));

  // A 3 MiB Bytes reply needs a second segment; the table is padded to 16 bytes.
  pp::WireMessage big = pp::Response{4, pp::reply::Bytes{Bytes(3 << 20, 0xAB)}};
  Bytes framed = pp::encode_message(big);
  std::uint32_t count;
  std::memcpy(&count, framed.data(), 4);
  EXPECT_EQ(count, 1u);  // two segments
  std::uint32_t pad;
  std::memcpy(&pad, framed.data() + 12, 4);
  EXPECT_EQ(pad, 0u);
  std::thread t([&] { ASSERT_TRUE(pp::write_message(sp.a, big).has_value()); });
  EXPECT_EQ(read_one(sp.b), big);
  t.join();
}

// Blobs of whole words from 64 KiB on are sent from their own buffer, others are copied into
// the message: both arrive the same, in replies and in the requests that carry data.
TEST(WireFraming, LargeBlobsArriveWhetherSentInPlaceOrCopied) {
  for (const std::size_t size : {std::size_t{65536}, std::size_t{65536 + 3}, std::size_t{65536 - 8},
                                 std::size_t{(3 << 20) + 8}, std::size_t{(1 << 20) + 5}}) {
    SCOPED_TRACE(size);
    Bytes data(size);
    for (std::size_t i = 0; i < size; ++i)
      data[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    const pp::WireMessage messages[] = {
        pp::Response{2, pp::reply::Bytes{data}},
        pp::Request{3, pp::op::Write{"/w", data}},
        pp::Request{4, pp::op::WriteChunk{"/c", 12, data}},
    };
    for (const auto& m : messages) {
      EXPECT_EQ(*pp::decode_framed(pp::encode_message(m)), m);
      SocketPair sp;
      std::thread t([&] { ASSERT_TRUE(pp::write_message(sp.a, m).has_value()); });
      EXPECT_EQ(read_one(sp.b), m);
      t.join();
    }
  }
}

TEST(WireFraming, SegmentTableLimits) {
  struct Case {
    const char* name;
    std::uint32_t count_field;
    std::vector<std::uint32_t> sizes;
    bool ok;
  };
  std::vector<std::uint32_t> many(511, 0);
  many[0] = 1;  // a root pointer (null) in the first segment
  std::vector<Case> cases = {
      {"zero segments", 0xFFFFFFFFu, {}, false},
      {"512 segments", 511, {}, false},
      {"511 segments", 510, many, true},
      {"8388609 words", 1, {8388608, 1}, false},
  };
  for (auto& c : cases) {
    SocketPair sp;
    std::vector<std::uint32_t> table{c.count_field};
    if (!c.sizes.empty()) {
      table.insert(table.end(), c.sizes.begin(), c.sizes.end());
    } else {
      table.push_back(0);
    }
    if (table.size() % 2) table.push_back(0);
    sp.send_raw(table.data(), table.size() * 4);
    if (c.ok) {
      std::uint64_t root = 0;  // null root: an all-zero WireMessage, i.e. Hello{0, ""}
      sp.send_raw(&root, 8);
    } else {
      const char marker = 'M';
      sp.send_raw(&marker, 1);
    }
    auto r = pp::read_plugin_message(sp.b);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(r.error().kind, pp::WireError::Kind::Framing) << c.name;
      if (c.sizes.empty()) {
        // Rejected after the first eight bytes: nothing more was consumed.
        char got = 0;
        EXPECT_EQ(read(sp.b, &got, 1), 1) << c.name;
        EXPECT_EQ(got, 'M') << c.name;
      }
    }
  }
}

TEST(WireFraming, LargestAllowedMessageIsAccepted) {
  // 8,388,608 words in total: one segment holding a root pointer and a Data blob.
  pp::WireMessage m = pp::Response{1, pp::reply::Bytes{}};
  Bytes small = pp::encode_message(m);
  std::uint32_t words;
  std::memcpy(&words, small.data() + 4, 4);
  // Pad the segment with zero words after the message; the reader must still accept it.
  const std::uint32_t total = 8388608;
  std::vector<std::uint64_t> seg(total, 0);
  std::memcpy(seg.data(), small.data() + 8, words * 8);
  std::uint32_t table[2] = {0, total};
  SocketPair sp;
  std::thread t([&] {
    sp.send_raw(table, 8);
    sp.send_raw(seg.data(), seg.size() * 8);
  });
  EXPECT_EQ(read_one(sp.b), m);
  t.join();
}

TEST(WireFraming, PeerClosesMidMessage) {
  Bytes msg = pp::encode_message(pp::Hello{1, "zip"});
  for (std::size_t cut : {std::size_t(3), std::size_t(8), std::size_t(20), msg.size() - 1}) {
    SocketPair sp;
    sp.send_raw(msg.data(), cut);
    sp.close_a();
    auto r = pp::read_plugin_message(sp.b);
    ASSERT_FALSE(r.has_value()) << cut;
    EXPECT_EQ(r.error().kind, pp::WireError::Kind::Io) << cut;
  }
  SocketPair sp;
  sp.close_a();
  auto r = pp::read_plugin_message(sp.b);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(std::holds_alternative<pp::EndOfStream>(*r));
}

TEST(WireFraming, WriteToClosedPeerIsAnErrorNotASignal) {
  SocketPair sp;
  close(sp.b);
  sp.b = -1;
  auto r = pp::write_message(sp.a, pp::Hello{1, "x"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, pp::WireError::Kind::Io);
  // send_progress drops the error silently.
  pp::send_progress({sp.a, 1}, 1, "x");
}

TEST(WireDecode, TagsAndCodesOutsideTheSchema) {
  // Messages our writer never produces, made by patching the tag word of a valid one.
  auto patched = [](const pp::WireMessage& m, std::size_t word_index, std::uint64_t value) {
    Bytes b = pp::encode_message(m);
    std::memcpy(b.data() + 8 + 8 * word_index, &value, 8);
    return b;
  };
  // Word 1 of the segment is the WireMessage tag; word 4 is the Request/Response tag word.
  struct Case {
    const char* name;
    Bytes bytes;
    std::uint64_t value;
  };
  std::vector<Case> cases = {
      {"root tag 4", patched(pp::Hello{1, "x"}, 1, 4), 4},
      {"op tag 23", patched(pp::Request{1, pp::op::Caps{}}, 4, 23), 23},
      {"reply tag 9", patched(pp::Response{1, pp::reply::Ok{}}, 4, 9), 9},
      {"error code 10",
       pp::encode_message(pp::Response{1, pp::reply::Error{pp::ErrorCode(10), "m"}}), 10},
  };
  for (auto& c : cases) {
    auto r = pp::decode_framed(c.bytes);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind, pp::WireError::Kind::NotInSchema) << c.name;
    EXPECT_EQ(r.error().value, c.value) << c.name;
  }
  // Tags 21 and 22 are the render ops; code 9 is PermissionDenied.
  auto level = pp::decode_framed(patched(pp::Request{1, pp::op::Caps{}}, 4, 21));
  ASSERT_TRUE(level.has_value());
  EXPECT_TRUE(std::holds_alternative<pp::op::RenderLevel>(std::get<pp::Request>(*level).op));
  auto region = pp::decode_framed(patched(pp::Request{1, pp::op::Caps{}}, 4, 22));
  ASSERT_TRUE(region.has_value());
  EXPECT_TRUE(std::holds_alternative<pp::op::RenderRegion>(std::get<pp::Request>(*region).op));
  auto denied = pp::decode_framed(
      pp::encode_message(pp::Response{1, pp::reply::Error{pp::ErrorCode(9), ""}}));
  ASSERT_TRUE(denied.has_value());
  EXPECT_EQ(std::get<pp::reply::Error>(std::get<pp::Response>(*denied).reply).code,
            pp::ErrorCode::PermissionDenied);
}

TEST(WireDecode, InvalidUtf8AnywhereFailsTheWholeMessage) {
  const std::string bad = std::string("ok") + char(0xFF);
  std::vector<pp::WireMessage> cases = {
      pp::Hello{1, bad},
      pp::Progress{1, 1, bad},
      pp::Request{1, pp::op::Rename{"/fine", bad}},
      pp::Request{1, pp::op::Pack{0, false, false, 0, "/t", {{"/l", bad}}, ""}},
      pp::Response{1, pp::reply::Entries{{sample_entry("fine"), sample_entry(bad)}}},
      pp::Response{1, pp::reply::Error{pp::ErrorCode::Other, bad}},
  };
  for (auto& m : cases) {
    auto r = pp::decode_framed(pp::encode_message(m));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, pp::WireError::Kind::InvalidUtf8);
    EXPECT_EQ(r.error().message, "text field is not valid UTF-8");
  }
  struct U {
    std::string text;
    bool valid;
  };
  for (auto& u : std::vector<U>{{"", true},
                                {"plain ascii text", true},
                                {"żółć 日本 😀", true},
                                {"\xC0\xAF", false},          // overlong '/'
                                {"\xED\xA0\x80", false},      // surrogate
                                {"\xF4\x90\x80\x80", false},  // above U+10FFFF
                                {"\xE2\x82", false},          // cut short
                                {"abcdefgh\x80", false}}) {
    EXPECT_EQ(plimbar::is_valid_utf8(u.text), u.valid) << u.text;
  }
}

// A struct pointer: offset in words from the end of the pointer, data words, pointers.
std::uint64_t struct_ptr(std::int32_t offset, std::uint16_t data, std::uint16_t ptrs) {
  return (std::uint64_t(std::uint32_t(offset) << 2)) | (std::uint64_t(data) << 32) |
         (std::uint64_t(ptrs) << 48);
}

Bytes frame(const std::vector<std::uint64_t>& words) {
  Bytes b(8 + words.size() * 8);
  std::uint32_t table[2] = {0, std::uint32_t(words.size())};
  std::memcpy(b.data(), table, 8);
  std::memcpy(b.data() + 8, words.data(), words.size() * 8);
  return b;
}

TEST(WireDecode, ShortStructsAndNullPointersReadAsDefaults) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> words;
    pp::WireMessage expected;
  };
  std::vector<Case> cases = {
      // Request with a one-word data section: ListDir with an empty path.
      {"short request",
       {struct_ptr(0, 1, 1), 1, struct_ptr(0, 1, 0), 8},
       pp::Request{8, pp::op::ListDir{""}}},
      // Response with a one-word data section: Ok.
      {"short response",
       {struct_ptr(0, 1, 1), 2, struct_ptr(0, 1, 0), 9},
       pp::Response{9, pp::reply::Ok{}}},
      // Entry with bit 2 set but only two data words: mtime present and 0.
      {"short entry",
       {struct_ptr(0, 1, 1), 2, struct_ptr(0, 3, 1), 1, 6, 0, struct_ptr(0, 2, 1), 0b100, 55, 0},
       pp::Response{1, pp::reply::Entry{pp::Entry{"", 55, 0, 0, false, false}}}},
      // Entry with bit 2 clear: w2 is ignored.
      {"entry without time",
       {struct_ptr(0, 1, 1), 2, struct_ptr(0, 3, 1), 1, 6, 0, struct_ptr(0, 3, 1), 0, 1, 777, 0},
       pp::Response{1, pp::reply::Entry{pp::Entry{"", 1, std::nullopt, 0, false, false}}}},
      // Rename with a null payload: two empty paths. Hello with a null id: "".
      {"null rename",
       {struct_ptr(0, 1, 1), 1, struct_ptr(0, 3, 1), 0, 2, 0, 0},
       pp::Request{0, pp::op::Rename{"", ""}}},
      {"null hello id", {struct_ptr(0, 1, 1), 0, struct_ptr(0, 1, 1), 1, 0}, pp::Hello{1, ""}},
      // Caps struct with one data byte's worth of flags in a one-word section.
      {"caps",
       {struct_ptr(0, 1, 1), 2, struct_ptr(0, 3, 1), 0, 4, 0, struct_ptr(0, 1, 0), 0x3FF},
       pp::Response{0, pp::reply::Caps{pp::Caps::from_bits(0x3FF)}}},
  };
  for (auto& c : cases) {
    auto r = pp::decode_framed(frame(c.words));
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message;
    EXPECT_EQ(*r, c.expected) << c.name;
  }
}

TEST(WireDecode, EntriesBeyondTheLimitAreAnErrorNotACut) {
  for (std::size_t n : {pp::MAX_ENTRIES, pp::MAX_ENTRIES + 1}) {
    pp::reply::Entries list;
    list.entries.assign(n, pp::Entry{"n", 0, std::nullopt, 0, false, false});
    auto r = pp::decode_framed(pp::encode_message(pp::Response{1, list}));
    if (n <= pp::MAX_ENTRIES) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(std::get<pp::reply::Entries>(std::get<pp::Response>(*r).reply).entries.size(), n);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, pp::WireError::Kind::Decode);
    }
  }
}

TEST(WireDecode, MalformedPointersAreDecodeErrors) {
  // A Text where the schema expects a struct (Rename tag over a ListDir payload).
  Bytes wrong_kind = pp::encode_message(pp::Request{1, pp::op::ListDir{"/a"}});
  std::uint64_t tag = 2;
  std::memcpy(wrong_kind.data() + 8 + 8 * 4, &tag, 8);
  auto r1 = pp::decode_framed(wrong_kind);
  ASSERT_FALSE(r1.has_value());
  EXPECT_EQ(r1.error().kind, pp::WireError::Kind::Decode);

  // The Hello pointer pointing far beyond its segment.
  Bytes hello = pp::encode_message(pp::Hello{1, "zip"});
  std::uint64_t far = struct_ptr(1000, 1, 1);
  std::memcpy(hello.data() + 8 + 8 * 2, &far, 8);
  auto r2 = pp::decode_framed(hello);
  ASSERT_FALSE(r2.has_value());
  EXPECT_EQ(r2.error().kind, pp::WireError::Kind::Decode);
}

TEST(WireNames, OpOrderTagsAndReplyNames) {
  EXPECT_EQ(pp::op_wire_tag(pp::op::ListDir{}), 0);
  EXPECT_EQ(pp::op_wire_tag(pp::op::Render{}), 8);
  EXPECT_EQ(pp::op_wire_tag(pp::op::RenderLevel{}), 21);
  EXPECT_EQ(pp::op_wire_tag(pp::op::RenderRegion{}), 22);
  EXPECT_EQ(pp::op_wire_tag(pp::op::ReadRange{}), 9);
  EXPECT_EQ(pp::op_wire_tag(pp::op::AddLocal{}), 20);
  EXPECT_EQ(pp::op_name(pp::op::Pack{}), "pack");
  EXPECT_EQ(pp::reply_name(pp::reply::TreeStats{}), "TreeStats");
  EXPECT_EQ(pp::reply_name(pp::reply::Ok{}), "Ok");
}
