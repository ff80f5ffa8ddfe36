// The LZMA2 stream of one block: stretches the encoder stores are stored without it, and
// everything decodes to the bytes given.
#include "lzma2_encoder.hpp"

#include <gtest/gtest.h>
#include <lzma.h>

#include <string>
#include <vector>

#include "sevenz_test_util.hpp"

using namespace sevenz_test;
using sevenz::detail::Lzma2Encoder;

namespace {

constexpr std::size_t KiB = 1024, MiB = 1024 * 1024;

lzma_options_lzma options_for(std::size_t size) {
  lzma_options_lzma lz{};
  lzma_lzma_preset(&lz, 6);
  lz.dict_size = static_cast<std::uint32_t>(std::min<std::size_t>(lz.dict_size, size));
  lz.nice_len = 32;
  return lz;
}

// The stream for `data`, handed over in pieces as a streamed file arrives.
std::string encode(const std::string& data) {
  std::string out;
  Lzma2Encoder enc(nullptr, [&](const std::uint8_t* d, std::size_t n) -> sevenz::Result<void> {
    out.append(reinterpret_cast<const char*>(d), n);
    return {};
  });
  EXPECT_TRUE(enc.start(options_for(data.size())));
  for (std::size_t at = 0; at < data.size(); at += 70'001) {
    const std::string_view part = std::string_view(data).substr(at, 70'001);
    EXPECT_TRUE(enc.put({reinterpret_cast<const std::uint8_t*>(part.data()), part.size()}));
  }
  EXPECT_TRUE(enc.finish());
  return out;
}

// liblzma's own stream for `data`, in one piece.
std::string encode_plain(const std::string& data) {
  lzma_options_lzma lz = options_for(data.size());
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &lz}, {LZMA_VLI_UNKNOWN, nullptr}};
  std::string out(lzma_stream_buffer_bound(data.size()), '\0');
  std::size_t out_pos = 0;
  EXPECT_EQ(lzma_raw_buffer_encode(
                filters, nullptr, reinterpret_cast<const std::uint8_t*>(data.data()), data.size(),
                reinterpret_cast<std::uint8_t*>(out.data()), &out_pos, out.size()),
            LZMA_OK);
  out.resize(out_pos);
  return out;
}

std::string decode(const std::string& stream, std::size_t size) {
  lzma_options_lzma lz = options_for(size);
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &lz}, {LZMA_VLI_UNKNOWN, nullptr}};
  std::string out(size + 1, '\0');
  std::size_t in_pos = 0, out_pos = 0;
  const lzma_ret r = lzma_raw_buffer_decode(
      filters, nullptr, reinterpret_cast<const std::uint8_t*>(stream.data()), &in_pos,
      stream.size(), reinterpret_cast<std::uint8_t*>(out.data()), &out_pos, out.size());
  EXPECT_EQ(r, LZMA_OK);
  EXPECT_EQ(in_pos, stream.size()) << "bytes after the end mark";
  out.resize(out_pos);
  return out;
}

// Bytes the stream holds in stored chunks.
std::size_t stored_bytes(const std::string& s) {
  std::size_t stored = 0;
  for (std::size_t at = 0; at < s.size();) {
    const auto control = static_cast<std::uint8_t>(s[at]);
    if (control == 0) break;
    auto byte = [&](std::size_t i) { return static_cast<std::size_t>(std::uint8_t(s[at + i])); };
    if (control < 0x80) {
      const std::size_t size = (byte(1) << 8 | byte(2)) + 1;
      stored += size;
      at += 3 + size;
    } else {
      at += (control >= 0xC0 ? 6 : 5) + (byte(3) << 8 | byte(4)) + 1;
    }
  }
  return stored;
}

TEST(Lzma2Encoder, StoresWhatTheEncoderStoresAndDecodesBack) {
  const std::string text1 = text_bytes(MiB, 1), text2 = text_bytes(MiB, 2);
  const std::string rand1 = random_bytes(MiB, 3), rand5 = random_bytes(5 * MiB + 5, 4);
  const std::string rand600 = random_bytes(600 * KiB, 5);
  struct Case {
    const char* what;
    std::string data;
    std::size_t stored_min, stored_max;  // bytes in stored chunks
    bool plain;                          // liblzma's own stream, byte for byte
    bool near_plain = true;              // within a percent of it
  };
  const Case cases[] = {
      // Nothing the encoder would store for long: its own stream, byte for byte.
      {"text", text1 + text2, 0, 0, true},
      {"random shorter than a stored run", random_bytes(200 * KiB, 6), 0, 200 * KiB, true},
      // Random data past a stored run: the encoder holds at most a few chunks more.
      {"random", rand1, MiB - 512 * KiB, MiB, false},
      {"random past the retry", rand5, 5 * MiB - 1 * MiB, 5 * MiB + 5, false},
      {"text, random, text", text1 + rand1 + text2, MiB - 512 * KiB, MiB, false},
      {"random, text", rand1 + text2, MiB - 512 * KiB, MiB, false},
      // The encoder starts again on a fresh dictionary: a repeat of stored data is stored too.
      {"random repeated", rand600 + rand600, 600 * KiB, 1200 * KiB, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string stream = encode(c.data);
    EXPECT_TRUE(decode(stream, c.data.size()) == c.data);
    const std::size_t stored = stored_bytes(stream);
    EXPECT_GE(stored, c.stored_min);
    EXPECT_LE(stored, c.stored_max);
    // Text after random data is compressed again, though without what came before.
    const std::string plain = encode_plain(c.data);
    if (c.near_plain) {
      EXPECT_LE(stream.size(), plain.size() + plain.size() / 100);
    }
    if (c.plain) {
      EXPECT_TRUE(stream == plain);
    }
  }
}

TEST(Lzma2Encoder, ByteHistogramsTellRandomFromCompressible) {
  const std::string rand = random_bytes(64 * KiB, 7);
  auto compressible = [](const std::string& s) {
    return sevenz::detail::looks_compressible(
        {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
  };
  EXPECT_FALSE(compressible(rand));
  EXPECT_FALSE(compressible(""));
  EXPECT_TRUE(compressible(text_bytes(64 * KiB, 8)));
  EXPECT_TRUE(compressible(std::string(64 * KiB, 'x')));
  // Random bytes with every eighth byte zero: about 7.1 bits a byte.
  std::string sparse = rand;
  for (std::size_t i = 0; i < sparse.size(); i += 8)
    sparse[i] = 0;
  EXPECT_TRUE(compressible(sparse));
}

}  // namespace
