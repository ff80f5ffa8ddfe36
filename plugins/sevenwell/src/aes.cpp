// The 7z AES-256 coder: SHA-256 key stretching and CBC decryption.
#include "aes.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <tuple>

#include "streams.hpp"

namespace sevenz::detail {

// Turns a coder's property bytes and a password into a stream that yields decrypted data.
// make_aes_stream parses the properties, refuses a missing password or too many rounds, gets the
// key from derive_key and hands it with the IV to an AesDecodeStream, which must be initialised
// before it is read. Derived keys are kept in a process-wide map under a mutex, since stretching
// is slow and the same password and salt can recur. encode_aes_props is the opposite direction,
// producing property bytes that the parser accepts.
Result<AesProps> parse_aes_props(std::span<const std::uint8_t> p) {
  AesProps out;
  if (p.empty()) return plimbar::unexpected(corrupt("bad AES properties"));
  out.cycles_power = p[0] & 0x3F;
  // With neither the salt nor the IV flag set, the single byte is the whole record, and any
  // further byte makes it corrupt.
  if ((p[0] & 0xC0) == 0) {
    if (p.size() != 1) return plimbar::unexpected(corrupt("bad AES properties"));
    return out;
  }
  if (p.size() < 2) return plimbar::unexpected(corrupt("bad AES properties"));
  // Each size is a flag bit plus a nibble, so it ranges from 0 to 16 and the IV cannot overrun its
  // 16-byte array. First bytes D3 FF give 1 + 15 = 16 for both, and the record must then be
  // exactly 34 bytes long.
  std::size_t salt_size = ((p[0] >> 7) & 1u) + (p[1] >> 4);
  std::size_t iv_size = ((p[0] >> 6) & 1u) + (p[1] & 0x0Fu);
  if (p.size() != 2 + salt_size + iv_size)
    return plimbar::unexpected(corrupt("bad AES properties"));
  out.salt.assign(p.begin() + 2, p.begin() + 2 + static_cast<std::ptrdiff_t>(salt_size));
  std::copy_n(p.begin() + 2 + static_cast<std::ptrdiff_t>(salt_size), iv_size, out.iv.begin());
  return out;
}

// Always writes a full 16-byte IV. The salt may be empty or up to 16 bytes, as its length minus
// one has to fit in four bits.
std::vector<std::uint8_t> encode_aes_props(const AesProps& props) {
  std::size_t salt = props.salt.size();
  std::vector<std::uint8_t> out(2 + salt + 16);
  out[0] = static_cast<std::uint8_t>(props.cycles_power | (salt ? 0x80 : 0) | 0x40);
  out[1] = static_cast<std::uint8_t>(((salt ? salt - 1 : 0) << 4) | 15);
  for (std::size_t i = 0; i < salt; ++i)
    out[2 + i] = props.salt[i];
  for (std::size_t i = 0; i < 16; ++i)
    out[2 + salt + i] = props.iv[i];
  return out;
}

std::u16string utf8_to_utf16(const std::string& s) {
  std::u16string out;
  for (std::size_t i = 0; i < s.size();) {
    std::uint32_t c = static_cast<std::uint8_t>(s[i]);
    // The lead byte gives the sequence length; a byte that is no valid lead counts as a single
    // unit with its own value. For C3 A9, n is 2, the mask 0x1F leaves 3, and (3 << 6) | 0x29
    // gives U+00E9.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    if (n > 1 && i + n <= s.size()) {
      c &= 0x3Fu >> (n - 1);
      for (std::size_t k = 1; k < n; ++k)
        c = (c << 6) | (static_cast<std::uint8_t>(s[i + k]) & 0x3Fu);
    }
    i += n;
    // Code points above the 16-bit range become a surrogate pair: U+1F600 leaves 0xF600 after the
    // subtraction and yields D83D DE00.
    if (c >= 0x10000) {
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

namespace {

using KeyId = std::tuple<std::string, std::vector<std::uint8_t>, unsigned>;
std::mutex g_key_mutex;
// Guarded by g_key_mutex. KeyId holds every input that compute_key uses; the IV is left out
// because it does not affect the key.
std::map<KeyId, std::array<std::uint8_t, 32>> g_keys;

std::array<std::uint8_t, 32> compute_key(const std::string& password, const AesProps& props) {
  std::vector<std::uint8_t> pw;
  // The password is hashed as UTF-16 with the low byte first, whatever the byte order of the
  // machine.
  for (char16_t c : utf8_to_utf16(password)) {
    pw.push_back(static_cast<std::uint8_t>(c));
    pw.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  std::array<std::uint8_t, 32> key{};
  // This value means no hashing: the key is the salt followed by the password, cut at 32 bytes or
  // filled up with zeros. Returning here also keeps the shift below from being asked for 2^63
  // rounds.
  if (props.cycles_power == 0x3F) {
    std::size_t n = 0;
    for (auto b : props.salt)
      if (n < 32) key[n++] = b;
    for (auto b : pw)
      if (n < 32) key[n++] = b;
    return key;
  }
  // Rounds are batched into one buffer so that the digest sees large updates.
  std::size_t round = props.salt.size() + pw.size() + 8;
  std::uint64_t rounds = 1ull << props.cycles_power;
  // A round is never shorter than its 8 counter bytes, so the division is defined, and max keeps
  // one round per batch for very long passwords. A 16-byte salt and a four-letter ASCII password
  // give 32-byte rounds, 2048 to a batch.
  std::size_t batch = std::max<std::size_t>(1, 65536 / round);
  std::vector<std::uint8_t> buf(batch * round);
  for (std::size_t k = 0; k < batch; ++k) {
    // An empty salt or password may come as a null pointer, which memcpy must never see.
    if (!props.salt.empty())
      std::memcpy(buf.data() + k * round, props.salt.data(), props.salt.size());
    if (!pw.empty()) std::memcpy(buf.data() + k * round + props.salt.size(), pw.data(), pw.size());
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::uint64_t counter = 0;
  while (counter < rounds) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(batch, rounds - counter));
    // Salt and password stay in place from the setup loop; only the little-endian counter at the
    // end of each round is rewritten. The last batch may be partial, so just n rounds are hashed.
    for (std::size_t k = 0; k < n; ++k, ++counter) {
      std::uint8_t* c = buf.data() + k * round + props.salt.size() + pw.size();
      for (int b = 0; b < 8; ++b)
        c[b] = static_cast<std::uint8_t>(counter >> (8 * b));
    }
    EVP_DigestUpdate(ctx, buf.data(), n * round);
  }
  unsigned len = 32;
  EVP_DigestFinal_ex(ctx, key.data(), &len);
  EVP_MD_CTX_free(ctx);
  return key;
}

class AesDecodeStream final : public Stream {
 public:
  AesDecodeStream(StreamPtr in, std::uint64_t out_size)
      : in_(std::move(in), 1 << 16), left_(out_size) {}
  ~AesDecodeStream() override { EVP_CIPHER_CTX_free(ctx_); }
  Result<void> init(const std::array<std::uint8_t, 32>& key,
                    const std::array<std::uint8_t, 16>& iv) {
    ctx_ = EVP_CIPHER_CTX_new();
    if (!ctx_ || EVP_DecryptInit_ex(ctx_, EVP_aes_256_cbc(), nullptr, key.data(), iv.data()) != 1)
      return plimbar::unexpected(data_error("AES init failed"));
    // With padding on, OpenSSL would hold back the last block until a final call, which this class
    // never makes. Filler after the real data is cut off by left_ instead.
    EVP_CIPHER_CTX_set_padding(ctx_, 0);
    return {};
  }
  Result<std::size_t> read(std::uint8_t* buf, std::size_t len) override {
    if (left_ == 0 || len == 0) return std::size_t{0};
    if (out_pos_ == out_.size()) {
      // Gather whole 16-byte blocks.
      std::vector<std::uint8_t> blocks;
      // A block may straddle two fills. With 40 bytes available, 32 are taken; the next pass takes
      // the remaining 8 and then asks for just 8 more to complete the block.
      while (blocks.empty() || blocks.size() % 16 != 0) {
        auto more = in_.fill();
        if (!more) return plimbar::unexpected(more.error());
        if (!*more) {
          if (blocks.empty()) return plimbar::unexpected(data_error("unexpected end of data"));
          return plimbar::unexpected(data_error("encrypted data is not a whole number of blocks"));
        }
        std::size_t avail = in_.available();
        std::size_t want = !blocks.empty() ? 16 - blocks.size() % 16
                           : avail >= 16   ? avail - avail % 16
                                           : 16;
        std::size_t take = std::min(avail, want);
        blocks.insert(blocks.end(), in_.data(), in_.data() + take);
        in_.consume(take);
      }
      // OpenSSL may ask for one block of room beyond the input length; the buffer is then shrunk
      // to what was actually written.
      out_.resize(blocks.size() + 16);
      int outl = 0;
      if (EVP_DecryptUpdate(ctx_, out_.data(), &outl, blocks.data(),
                            static_cast<int>(blocks.size())) != 1)
        return plimbar::unexpected(data_error("AES decryption failed"));
      out_.resize(static_cast<std::size_t>(outl));
      out_pos_ = 0;
      if (out_.empty()) return plimbar::unexpected(data_error("AES decryption failed"));
    }
    // left_ starts at the declared unpacked size, so with 100 declared bytes in 112 encrypted ones
    // the last 12 are never handed out.
    std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>({len, out_.size() - out_pos_, left_}));
    std::memcpy(buf, out_.data() + out_pos_, n);
    out_pos_ += n;
    left_ -= n;
    return n;
  }

 private:
  InputBuffer in_;
  std::uint64_t left_;
  EVP_CIPHER_CTX* ctx_ = nullptr;
  std::vector<std::uint8_t> out_;
  std::size_t out_pos_ = 0;
};

}  // namespace

std::array<std::uint8_t, 32> derive_key(const std::string& password, const AesProps& props) {
  KeyId id{password, props.salt, props.cycles_power};
  {
    std::lock_guard lock(g_key_mutex);
    if (auto it = g_keys.find(id); it != g_keys.end()) return it->second;
  }
  // Computed outside the lock so that a slow derivation does not block other threads. Two threads
  // may derive the same key at once; emplace then keeps the first, and both results are equal.
  auto key = compute_key(password, props);
  std::lock_guard lock(g_key_mutex);
  // The map is emptied whole once it holds more than 64 keys. Callers have their own copies, so
  // none is left pointing into it.
  if (g_keys.size() > 64) g_keys.clear();
  g_keys.emplace(std::move(id), key);
  return key;
}

Result<StreamPtr> make_aes_stream(const Coder& coder, StreamPtr input, std::uint64_t out_size,
                                  const std::string& password) {
  auto props = parse_aes_props(coder.props);
  if (!props) return plimbar::unexpected(props.error());
  if (password.empty())
    return plimbar::unexpected(Error{Error::Kind::PasswordRequired, "a password is required", 0});
  // More than 2^24 rounds would let a header hold the process for hours.
  if (props->cycles_power > 24 && props->cycles_power != 0x3F)
    return plimbar::unexpected(Error{Error::Kind::Unsupported, "AES key derivation too costly", 0});
  auto s = std::make_unique<AesDecodeStream>(std::move(input), out_size);
  // The round limit has to be checked before this call, because derive_key does the full
  // stretching on a cache miss.
  if (auto r = s->init(derive_key(password, *props), props->iv); !r)
    return plimbar::unexpected(r.error());
  return StreamPtr(std::move(s));
}

}  // namespace sevenz::detail
