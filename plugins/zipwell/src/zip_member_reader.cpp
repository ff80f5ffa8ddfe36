// Reading one member: libzip's decoder, or the stored bytes decoded here (Zstandard, and
// WinZip AES version 2 data decrypted and authenticated here).
#include "zip_archive.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace zipwell {

namespace {

// WinZip AES data read from the member's raw bytes: salt, password check, AES-CTR data and
// a 10-byte HMAC-SHA1 authentication code over the encrypted data. libzip 1.7 decrypts these
// too, but then also checks the CRC, which version 2 entries leave at 0; decoding them here
// lets the authentication code alone decide whether the data is genuine.
class AesDecoder {
 public:
  static constexpr std::size_t MAC_SIZE = 10;

  AesDecoder() = default;
  AesDecoder(const AesDecoder&) = delete;
  AesDecoder& operator=(const AesDecoder&) = delete;
  ~AesDecoder() {
    if (cipher_ != nullptr) EVP_CIPHER_CTX_free(cipher_);
    if (mac_ != nullptr) EVP_MAC_CTX_free(mac_);
  }

  enum class Start { Ok, WrongPassword, Invalid };

  // `header` is the salt followed by the 2-byte password check.
  Start start(std::uint16_t method, const std::string& password,
              const std::vector<std::uint8_t>& header) {
    const std::size_t key_size = key_bytes(method);
    if (key_size == 0 || header.size() != salt_bytes(method) + 2) return Start::Invalid;
    const std::size_t salt_size = header.size() - 2;
    std::vector<std::uint8_t> keys(2 * key_size + 2);
    if (PKCS5_PBKDF2_HMAC_SHA1(password.data(), static_cast<int>(password.size()), header.data(),
                               static_cast<int>(salt_size), 1000, static_cast<int>(keys.size()),
                               keys.data()) != 1) {
      return Start::Invalid;
    }
    if (keys[2 * key_size] != header[salt_size] || keys[2 * key_size + 1] != header[salt_size + 1])
      return Start::WrongPassword;
    const EVP_CIPHER* cipher = key_size == 16   ? EVP_aes_128_ecb()
                               : key_size == 24 ? EVP_aes_192_ecb()
                                                : EVP_aes_256_ecb();
    cipher_ = EVP_CIPHER_CTX_new();
    if (cipher_ == nullptr ||
        EVP_EncryptInit_ex(cipher_, cipher, nullptr, keys.data(), nullptr) != 1) {
      return Start::Invalid;
    }
    EVP_CIPHER_CTX_set_padding(cipher_, 0);
    EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (hmac == nullptr) return Start::Invalid;
    mac_ = EVP_MAC_CTX_new(hmac);
    EVP_MAC_free(hmac);
    char digest[] = "SHA1";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_END};
    if (mac_ == nullptr || EVP_MAC_init(mac_, keys.data() + key_size, key_size, params) != 1)
      return Start::Invalid;
    OPENSSL_cleanse(keys.data(), keys.size());
    return Start::Ok;
  }

  // Authenticates and decrypts `size` bytes in place; every call but the last covers a
  // whole number of 16-byte blocks.
  bool decrypt(std::uint8_t* data, std::size_t size) {
    if (EVP_MAC_update(mac_, data, size) != 1) return false;
    const std::size_t blocks = (size + 15) / 16;
    counters_.resize(blocks * 16);
    stream_.resize(blocks * 16 + 16);
    for (std::size_t b = 0; b < blocks; ++b) {
      // The counter is a little-endian number starting at 1.
      for (std::size_t i = 0; i < 8; ++i)
        if (++counter_[i] != 0) break;
      std::memcpy(counters_.data() + b * 16, counter_.data(), 16);
    }
    int produced = 0;
    if (EVP_EncryptUpdate(cipher_, stream_.data(), &produced, counters_.data(),
                          static_cast<int>(counters_.size())) != 1) {
      return false;
    }
    for (std::size_t i = 0; i < size; ++i)
      data[i] ^= stream_[i];
    return true;
  }

  // True when the stored code matches the code of all the data seen.
  bool authentic(const std::array<std::uint8_t, MAC_SIZE>& stored) {
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> code{};
    std::size_t length = 0;
    if (EVP_MAC_final(mac_, code.data(), &length, code.size()) != 1 || length < MAC_SIZE)
      return false;
    return CRYPTO_memcmp(code.data(), stored.data(), MAC_SIZE) == 0;
  }

  static std::size_t key_bytes(std::uint16_t method) {
    switch (method) {
      case ZIP_EM_AES_128:
        return 16;
      case ZIP_EM_AES_192:
        return 24;
      case ZIP_EM_AES_256:
        return 32;
      default:
        return 0;
    }
  }
  static std::size_t salt_bytes(std::uint16_t method) { return key_bytes(method) / 2; }

 private:
  EVP_CIPHER_CTX* cipher_ = nullptr;
  EVP_MAC_CTX* mac_ = nullptr;
  std::array<std::uint8_t, 16> counter_{};
  std::vector<std::uint8_t> counters_;
  std::vector<std::uint8_t> stream_;
};

}  // namespace

struct MemberReader::Impl {
  enum class Decoder { Library, Copy, Inflate, Zstd };
  zip_file_t* file = nullptr;
  bool encrypted = false;
  Decoder decoder = Decoder::Library;
  ZSTD_DStream* zstd = nullptr;
  z_stream inflater{};
  bool inflater_ready = false;
  std::vector<std::uint8_t> input;
  std::size_t in_pos = 0;
  std::size_t in_size = 0;
  bool input_done = false;
  bool stream_done = false;
  bool frame_open = false;
  bool check_crc = false;
  std::uint32_t expected_crc = 0;
  uLong crc = 0;
  // Set when the member's raw bytes are decrypted here; `aes_left` counts the encrypted data
  // bytes not yet read, and `aes_checked` is set once the authentication code matched.
  std::unique_ptr<AesDecoder> aes;
  std::uint64_t aes_left = 0;
  bool aes_checked = false;
  // The member's name as shown, its recorded size and how much of it was handed out.
  std::string member;
  std::optional<std::uint64_t> size;
  std::uint64_t produced = 0;
  bool at_end = false;  // the end was reached and checked

  ~Impl() {
    if (file != nullptr) zip_fclose(file);
    if (zstd != nullptr) ZSTD_freeDStream(zstd);
    if (inflater_ready) inflateEnd(&inflater);
  }

  ReadFailure file_failure() const {
    // At the end of the data libzip compares the CRC and the size with the recorded ones.
    const int code = zip_error_code_zip(zip_file_get_error(file));
    if (code == ZIP_ER_CRC) return damaged("CRC mismatch");
    if (code == ZIP_ER_INCONS) return damaged("size differs from the recorded size");
    ZipFailure failure = failure_from(zip_file_get_error(file));
    // A failed authentication or CRC of an encrypted member is how a wrong password shows.
    if (encrypted && (failure.kind == ZipFailure::Kind::Invalid ||
                      failure.kind == ZipFailure::Kind::WrongPassword)) {
      return ReadFailure{ReadFailure::Kind::WrongPassword, {}, {}};
    }
    return ReadFailure{ReadFailure::Kind::Zip, failure, {}};
  }

  static ReadFailure invalid(std::string text) {
    return ReadFailure{
        ReadFailure::Kind::Zip, ZipFailure{ZipFailure::Kind::Invalid, std::move(text)}, {}};
  }

  static ReadFailure wrong_password() {
    return ReadFailure{ReadFailure::Kind::WrongPassword, {}, {}};
  }

  // The member's data does not match what the archive records for it.
  ReadFailure damaged(std::string_view what) const {
    ReadFailure failure{ReadFailure::Kind::Damaged, {}, fmt::format("{} in {}", what, member)};
    if (encrypted) failure.text += " (wrong password?)";
    failure.maybe_password = encrypted;
    return failure;
  }

  // Exactly `size` raw bytes; never asks libzip for more than the member holds, so its own
  // end-of-data checks (which include the CRC 0 of version 2 entries) never run.
  plimbar::expected<void, ReadFailure> read_raw(std::uint8_t* out, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
      zip_int64_t got = zip_fread(file, out + done, size - done);
      if (got < 0) return plimbar::unexpected(file_failure());
      if (got == 0) return plimbar::unexpected(invalid("encrypted data ends early"));
      done += static_cast<std::size_t>(got);
    }
    return {};
  }

  // Next piece of decrypted data, the authentication code checked after the last piece.
  plimbar::expected<bool, ReadFailure> fill_aes() {
    if (aes_left == 0) {
      input_done = true;
      if (aes_checked) return false;
      std::array<std::uint8_t, AesDecoder::MAC_SIZE> stored{};
      if (auto r = read_raw(stored.data(), stored.size()); !r)
        return plimbar::unexpected(r.error());
      if (!aes->authentic(stored)) return plimbar::unexpected(wrong_password());
      aes_checked = true;
      return false;
    }
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(input.size(), aes_left));
    if (auto r = read_raw(input.data(), n); !r) return plimbar::unexpected(r.error());
    if (!aes->decrypt(input.data(), n))
      return plimbar::unexpected(invalid("AES decryption failed"));
    aes_left -= n;
    in_pos = 0;
    in_size = n;
    return true;
  }

  // Reads what is left of the encrypted data so that its authentication code is checked.
  plimbar::expected<void, ReadFailure> finish_aes() {
    in_pos = in_size;
    for (;;) {
      auto more = fill_aes();
      if (!more) return plimbar::unexpected(more.error());
      if (!*more) return {};
      in_pos = in_size;
    }
  }

  // A decoding failure of data decrypted here: data that fails its authentication code is
  // reported as what it most likely means, a wrong password or a changed archive.
  ReadFailure decode_failure(ReadFailure failure) {
    if (aes && !aes_checked) {
      if (auto checked = finish_aes(); !checked) return checked.error();
    }
    return failure;
  }

  // Next piece of the member's stored bytes (decrypted when encrypted); false at the end.
  plimbar::expected<bool, ReadFailure> fill() {
    if (in_pos < in_size) return true;
    if (input_done) return false;
    if (aes) return fill_aes();
    zip_int64_t got = zip_fread(file, input.data(), input.size());
    if (got < 0) return plimbar::unexpected(file_failure());
    if (got == 0) {
      input_done = true;
      return false;
    }
    in_pos = 0;
    in_size = static_cast<std::size_t>(got);
    return true;
  }

  plimbar::expected<std::size_t, ReadFailure> decode(std::uint8_t* out, std::size_t size) {
    while (!stream_done) {
      auto more = fill();
      if (!more) return plimbar::unexpected(more.error());
      if (!*more && decoder != Decoder::Zstd) {
        if (decoder == Decoder::Inflate)
          return plimbar::unexpected(decode_failure(invalid("Deflate data ends early")));
        stream_done = true;
        break;
      }
      if (decoder == Decoder::Copy) {
        std::size_t n = std::min(size, in_size - in_pos);
        std::memcpy(out, input.data() + in_pos, n);
        in_pos += n;
        return n;
      }
      if (decoder == Decoder::Inflate) {
        inflater.next_in = input.data() + in_pos;
        inflater.avail_in = static_cast<uInt>(in_size - in_pos);
        inflater.next_out = out;
        inflater.avail_out = static_cast<uInt>(std::min<std::size_t>(size, 1u << 30));
        int status = inflate(&inflater, Z_NO_FLUSH);
        in_pos = in_size - inflater.avail_in;
        std::size_t produced = static_cast<std::size_t>(inflater.next_out - out);
        if (status == Z_STREAM_END)
          stream_done = true;
        else if (status != Z_OK && status != Z_BUF_ERROR) {
          return plimbar::unexpected(
              decode_failure(invalid(inflater.msg ? inflater.msg : "bad Deflate data")));
        }
        if (produced > 0) return produced;
        continue;
      }
      if (!*more) {
        if (frame_open) return plimbar::unexpected(invalid("Zstandard data ends inside a frame"));
        stream_done = true;
        break;
      }
      ZSTD_inBuffer in{input.data(), in_size, in_pos};
      ZSTD_outBuffer output{out, size, 0};
      std::size_t status = ZSTD_decompressStream(zstd, &output, &in);
      in_pos = in.pos;
      if (ZSTD_isError(status)) return plimbar::unexpected(invalid(ZSTD_getErrorName(status)));
      frame_open = status != 0;
      if (output.pos > 0) return output.pos;
    }
    // Deflate data can end before the encrypted data does; the code covers all of it.
    if (aes && !aes_checked) {
      if (auto checked = finish_aes(); !checked) return plimbar::unexpected(checked.error());
    }
    if (check_crc && crc != expected_crc) return plimbar::unexpected(damaged("CRC mismatch"));
    return 0;
  }

  // Up to `size` decompressed bytes from whichever decoder serves this member; 0 at the end.
  plimbar::expected<std::size_t, ReadFailure> next(std::uint8_t* out, std::size_t size) {
    if (decoder != Decoder::Library) {
      auto got = decode(out, size);
      if (got && *got > 0) crc = crc32(crc, out, static_cast<uInt>(*got));
      return got;
    }
    zip_int64_t got = zip_fread(file, out, size);
    if (got < 0) return plimbar::unexpected(file_failure());
    return static_cast<std::size_t>(got);
  }

  // Once the recorded size was handed out: the data must end here, and the checks that run
  // at its end (CRC, authentication code, libzip's own) must pass.
  plimbar::expected<void, ReadFailure> confirm_end() {
    std::uint8_t extra = 0;
    auto more = next(&extra, 1);
    if (!more) return plimbar::unexpected(more.error());
    if (*more != 0) return plimbar::unexpected(damaged("more data than recorded"));
    at_end = true;
    return {};
  }
};

plimbar::expected<MemberReader, ReadFailure> MemberReader::open(
    zip_t* za, std::uint64_t index, bool encrypted, const std::optional<std::string>& password) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(za, index, 0, &st) != 0) {
    return plimbar::unexpected(
        ReadFailure{ReadFailure::Kind::Zip, failure_from(zip_get_error(za)), {}});
  }
  std::uint16_t method = (st.valid & ZIP_STAT_COMP_METHOD) ? st.comp_method : ZIP_CM_STORE;
  std::uint32_t crc = (st.valid & ZIP_STAT_CRC) ? st.crc : 0;
  Impl::Decoder decoder = Impl::Decoder::Library;
  if (method == METHOD_ZSTD) {
    // libzip 1.7 has no Zstandard: it hands over the stored (decrypted) bytes instead.
    decoder = Impl::Decoder::Zstd;
  } else if (encrypted && crc == 0 && (method == ZIP_CM_STORE || method == ZIP_CM_DEFLATE)) {
    // WinZip AES version 2 stores no CRC (the authentication code checks the data), but
    // libzip 1.7 checks the CRC anyway; decode such members here.
    decoder = method == ZIP_CM_STORE ? Impl::Decoder::Copy : Impl::Decoder::Inflate;
  }
  const std::uint16_t encryption =
      (st.valid & ZIP_STAT_ENCRYPTION_METHOD) ? st.encryption_method : ZIP_EM_NONE;
  // Version 2 WinZip AES data is decrypted here from the raw bytes (AesDecoder).
  const bool own_aes = decoder != Impl::Decoder::Library && decoder != Impl::Decoder::Zstd &&
                       encrypted && AesDecoder::key_bytes(encryption) != 0 &&
                       (st.valid & ZIP_STAT_COMP_SIZE);
  zip_flags_t flags = decoder == Impl::Decoder::Library ? 0 : ZIP_FL_COMPRESSED;
  if (own_aes) flags = ZIP_FL_ENCRYPTED;
  const char* pw = (password && !password->empty()) ? password->c_str() : "";
  zip_file_t* file = encrypted && !own_aes ? zip_fopen_index_encrypted(za, index, flags, pw)
                                           : zip_fopen_index(za, index, flags);
  if (file == nullptr) {
    ZipFailure failure = failure_from(zip_get_error(za));
    if (failure.kind == ZipFailure::Kind::WrongPassword) {
      return plimbar::unexpected(ReadFailure{ReadFailure::Kind::WrongPassword, {}, {}});
    }
    return plimbar::unexpected(ReadFailure{ReadFailure::Kind::Zip, failure, {}});
  }
  MemberReader reader;
  reader.impl_ = std::make_unique<Impl>();
  Impl& impl = *reader.impl_;
  impl.file = file;
  impl.encrypted = encrypted;
  impl.decoder = decoder;
  impl.check_crc = !(encrypted && crc == 0);
  impl.expected_crc = crc;
  impl.crc = crc32(0, nullptr, 0);
  if (st.valid & ZIP_STAT_SIZE) impl.size = st.size;
  const char* shown = zip_get_name(za, index, ZIP_FL_ENC_GUESS);
  impl.member = shown != nullptr ? shown : fmt::format("member {}", index);
  if (decoder != Impl::Decoder::Library) impl.input.resize(262'144);
  if (own_aes) {
    const std::size_t header_size = AesDecoder::salt_bytes(encryption) + 2;
    if (st.comp_size < header_size + AesDecoder::MAC_SIZE)
      return plimbar::unexpected(Impl::invalid("encrypted member too short"));
    std::vector<std::uint8_t> header(header_size);
    if (auto r = impl.read_raw(header.data(), header.size()); !r)
      return plimbar::unexpected(r.error());
    impl.aes = std::make_unique<AesDecoder>();
    switch (impl.aes->start(encryption, pw, header)) {
      case AesDecoder::Start::Ok:
        break;
      case AesDecoder::Start::WrongPassword:
        return plimbar::unexpected(Impl::wrong_password());
      case AesDecoder::Start::Invalid:
        return plimbar::unexpected(Impl::invalid("cannot start AES decryption"));
    }
    impl.aes_left = st.comp_size - header_size - AesDecoder::MAC_SIZE;
  }
  if (decoder == Impl::Decoder::Zstd) {
    impl.zstd = ZSTD_createDStream();
    ZSTD_initDStream(impl.zstd);
  } else if (decoder == Impl::Decoder::Inflate) {
    if (inflateInit2(&impl.inflater, -15) != Z_OK) {
      return plimbar::unexpected(Impl::invalid("cannot start Deflate decoder"));
    }
    impl.inflater_ready = true;
  }
  return reader;
}

MemberReader::MemberReader(MemberReader&&) noexcept = default;
MemberReader& MemberReader::operator=(MemberReader&&) noexcept = default;
MemberReader::~MemberReader() = default;

plimbar::expected<std::size_t, ReadFailure> MemberReader::read(std::uint8_t* out,
                                                               std::size_t size) {
  if (size == 0 || impl_->at_end) return 0;
  Impl& impl = *impl_;
  auto got = impl.next(out, size);
  if (!got) return got;
  if (*got == 0) {
    impl.at_end = true;
    if (impl.size && impl.produced != *impl.size)
      return plimbar::unexpected(impl.damaged(impl.produced < *impl.size
                                                  ? "data ends before the recorded size"
                                                  : "more data than recorded"));
    return 0;
  }
  // A read that stops exactly at the recorded size confirms the end at once; one that runs
  // past it is left to the caller's own bounds (a cap) and to the check at the end.
  impl.produced += *got;
  if (impl.size && impl.produced == *impl.size) {
    if (auto end = impl.confirm_end(); !end) return plimbar::unexpected(end.error());
  }
  return *got;
}

plimbar::expected<plugin_protocol::Bytes, ReadFailure> read_member_bytes(
    zip_t* za, std::uint64_t index, bool encrypted, const std::optional<std::string>& password,
    std::uint64_t declared_size, std::uint64_t cap) {
  auto reader = MemberReader::open(za, index, encrypted, password);
  if (!reader) return plimbar::unexpected(reader.error());
  // The declared size is only a hint: never reserve more than the cap or 16 MiB up front.
  constexpr std::uint64_t RESERVE_LIMIT = 16u << 20;
  plugin_protocol::Bytes data;
  data.reserve(static_cast<std::size_t>(std::min({declared_size, cap, RESERVE_LIMIT})));
  std::vector<std::uint8_t> buffer(262'144);
  for (;;) {
    auto got = reader->read(buffer.data(), buffer.size());
    if (!got) return plimbar::unexpected(got.error());
    if (*got == 0) break;
    if (data.size() + *got > cap) {
      ReadFailure failure{ReadFailure::Kind::TooLarge, {}, {}};
      failure.text = std::to_string(std::max<std::uint64_t>(data.size() + *got, declared_size));
      return plimbar::unexpected(failure);
    }
    data.insert(data.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*got));
  }
  return data;
}

}  // namespace zipwell
