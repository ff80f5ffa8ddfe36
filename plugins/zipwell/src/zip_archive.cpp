#include "zip_archive.hpp"

#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace zipwell {

using plugin_protocol::ErrorCode;

namespace {

std::string system_text(int code) {
  return fmt::format("{} (os error {})", std::strerror(code), code);
}

Error make_error(ErrorCode code, std::string message) {
  return Error{code, std::move(message)};
}

}  // namespace

std::string ZipFailure::description() const {
  switch (kind) {
    case Kind::Io:
      return fmt::format("i/o error: {}", detail);
    case Kind::Invalid:
      return fmt::format("invalid Zip archive: {}", detail);
    case Kind::Unsupported:
      return fmt::format("unsupported Zip archive: {}", detail);
    case Kind::NotFound:
      return "specified file not found in archive";
    case Kind::WrongPassword:
      return "provided password is incorrect";
    case Kind::Method:
      return fmt::format("compression method not supported: {}", detail);
    case Kind::Other:
      break;
  }
  return detail;
}

ZipFailure failure_from(const zip_error_t* error) {
  zip_error_t copy;
  zip_error_init(&copy);
  zip_error_set(&copy, zip_error_code_zip(error), zip_error_code_system(error));
  ZipFailure failure;
  int code = zip_error_code_zip(&copy);
  failure.detail = zip_error_strerror(&copy);
  switch (code) {
    case ZIP_ER_NOENT:
      failure.kind = ZipFailure::Kind::NotFound;
      break;
    case ZIP_ER_WRONGPASSWD:
    case ZIP_ER_NOPASSWD:
      failure.kind = ZipFailure::Kind::WrongPassword;
      break;
    case ZIP_ER_COMPNOTSUPP:
      failure.kind = ZipFailure::Kind::Method;
      break;
    case ZIP_ER_ENCRNOTSUPP:
    case ZIP_ER_OPNOTSUPP:
      failure.kind = ZipFailure::Kind::Unsupported;
      break;
    case ZIP_ER_NOZIP:
    case ZIP_ER_INCONS:
    case ZIP_ER_EOF:
    case ZIP_ER_CRC:
      failure.kind = ZipFailure::Kind::Invalid;
      break;
    default:
      if (zip_error_system_type(&copy) == ZIP_ET_SYS && zip_error_code_system(&copy) != 0) {
        failure.kind = ZipFailure::Kind::Io;
        failure.detail = system_text(zip_error_code_system(&copy));
      }
      break;
  }
  zip_error_fini(&copy);
  return failure;
}

Error zip_error_to_reply(const ZipFailure& failure) {
  switch (failure.kind) {
    case ZipFailure::Kind::Io:
      return make_error(ErrorCode::Other, failure.detail);
    case ZipFailure::Kind::Invalid:
      return make_error(ErrorCode::Other, fmt::format("invalid zip: {}", failure.detail));
    case ZipFailure::Kind::Unsupported:
      return make_error(ErrorCode::Unsupported, fmt::format("unsupported: {}", failure.detail));
    case ZipFailure::Kind::NotFound:
      return make_error(ErrorCode::NotFound, "entry not found in zip");
    default:
      return make_error(ErrorCode::Other, failure.description());
  }
}

std::optional<std::uint64_t> locate_member(zip_t* za, std::uint64_t index,
                                           const std::string& raw_name) {
  zip_int64_t count = zip_get_num_entries(za, 0);
  if (count > 0 && index < static_cast<std::uint64_t>(count)) {
    const char* name = zip_get_name(za, index, ZIP_FL_ENC_RAW);
    if (name != nullptr && raw_name == name) return index;
  }
  zip_int64_t found = zip_name_locate(za, raw_name.c_str(), ZIP_FL_ENC_RAW);
  if (found < 0) return std::nullopt;
  return static_cast<std::uint64_t>(found);
}

plimbar::expected<int, int> open_readonly(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return plimbar::unexpected(errno);
  return fd;
}

void use_utc_for_dos_times() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
  });
}

plimbar::expected<ZipReader, ZipFailure> ZipReader::from_fd(int fd) {
  use_utc_for_dos_times();
  FILE* file = ::fdopen(fd, "rb");
  if (file == nullptr) {
    int code = errno;
    ::close(fd);
    return plimbar::unexpected(ZipFailure{ZipFailure::Kind::Io, system_text(code)});
  }
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_filep_create(file, 0, -1, &error);
  if (source == nullptr) {
    std::fclose(file);
    ZipFailure failure = failure_from(&error);
    zip_error_fini(&error);
    return plimbar::unexpected(failure);
  }
  zip_t* za = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (za == nullptr) {
    zip_source_free(source);
    ZipFailure failure = failure_from(&error);
    zip_error_fini(&error);
    return plimbar::unexpected(failure);
  }
  zip_error_fini(&error);
  ZipReader reader;
  reader.za_.reset(za);
  return reader;
}

// ---------------------------------------------------------------------------------------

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

Error read_failure_reply(const ReadFailure& failure, std::uint64_t cap) {
  switch (failure.kind) {
    case ReadFailure::Kind::WrongPassword:
      return make_error(ErrorCode::WrongPassword, "wrong password");
    case ReadFailure::Kind::TooLarge:
      return make_error(ErrorCode::TooLarge,
                        fmt::format("{} bytes exceeds cap {}", failure.text, cap));
    case ReadFailure::Kind::Zip:
      return zip_error_to_reply(failure.zip);
    case ReadFailure::Kind::Damaged:
      return make_error(failure.maybe_password ? ErrorCode::WrongPassword : ErrorCode::Other,
                        failure.text);
    case ReadFailure::Kind::Io:
      break;
  }
  return make_error(ErrorCode::Other, failure.text);
}

std::optional<DosTime> unix_to_dos(std::int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (gmtime_r(&t, &tm) == nullptr) return std::nullopt;
  int year = tm.tm_year + 1900;
  if (year < 1980 || year > 2107) return std::nullopt;
  DosTime dos;
  dos.date = static_cast<std::uint16_t>(((year - 1980) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  dos.time = static_cast<std::uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  return dos;
}

// ---------------------------------------------------------------------------------------
// Writing

namespace {

// The archive being written: libzip writes through this source into our descriptor, so the
// file, its name and its permission bits stay ours.
struct FdSink {
  int fd = -1;
  std::uint64_t pos = 0;
  std::uint64_t end = 0;
  bool began = false;
  bool removed = false;
  zip_error_t error;
};

zip_int64_t fd_sink_callback(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* sink = static_cast<FdSink*>(user);
  switch (cmd) {
    case ZIP_SOURCE_SUPPORTS:
      return ZIP_SOURCE_SUPPORTS_WRITABLE;
    case ZIP_SOURCE_STAT: {
      auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &sink->error);
      if (st == nullptr) return -1;
      zip_stat_init(st);
      st->valid |= ZIP_STAT_SIZE;
      st->size = 0;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_OPEN:
    case ZIP_SOURCE_READ:
    case ZIP_SOURCE_CLOSE:
    case ZIP_SOURCE_SEEK:
    case ZIP_SOURCE_TELL:
    case ZIP_SOURCE_COMMIT_WRITE:
    case ZIP_SOURCE_ROLLBACK_WRITE:
    case ZIP_SOURCE_FREE:
      return 0;
    case ZIP_SOURCE_BEGIN_WRITE:
      if (::ftruncate(sink->fd, 0) != 0) {
        zip_error_set(&sink->error, ZIP_ER_WRITE, errno);
        return -1;
      }
      sink->pos = sink->end = 0;
      sink->began = true;
      return 0;
    case ZIP_SOURCE_WRITE: {
      const auto* bytes = static_cast<const std::uint8_t*>(data);
      zip_uint64_t done = 0;
      while (done < len) {
        ssize_t n =
            ::pwrite(sink->fd, bytes + done, len - done, static_cast<off_t>(sink->pos + done));
        if (n < 0) {
          if (errno == EINTR) continue;
          zip_error_set(&sink->error, ZIP_ER_WRITE, errno);
          return -1;
        }
        done += static_cast<zip_uint64_t>(n);
      }
      sink->pos += len;
      sink->end = std::max(sink->end, sink->pos);
      return static_cast<zip_int64_t>(len);
    }
    case ZIP_SOURCE_SEEK_WRITE: {
      zip_int64_t offset =
          zip_source_seek_compute_offset(sink->pos, sink->end, data, len, &sink->error);
      if (offset < 0) return -1;
      sink->pos = static_cast<std::uint64_t>(offset);
      return 0;
    }
    case ZIP_SOURCE_TELL_WRITE:
      return static_cast<zip_int64_t>(sink->pos);
    case ZIP_SOURCE_REMOVE:
      sink->removed = true;
      return 0;
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&sink->error, data, len);
    default:
      zip_error_set(&sink->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// The libzip callback of a source whose data is read while the archive is written: `Source`
// opens, reads and closes its data and holds its size, mtime and libzip error; libzip frees
// it with ZIP_SOURCE_FREE.
template <class Source>
zip_int64_t read_source_callback(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* src = static_cast<Source*>(user);
  switch (cmd) {
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                            ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    case ZIP_SOURCE_OPEN:
      return src->open();
    case ZIP_SOURCE_READ:
      return src->read(data, len);
    case ZIP_SOURCE_CLOSE:
      src->close();
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &src->error);
      if (st == nullptr) return -1;
      zip_stat_init(st);
      st->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME;
      st->size = src->size;
      st->mtime = src->mtime;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&src->error, data, len);
    case ZIP_SOURCE_FREE:
      zip_error_fini(&src->error);
      delete src;
      return 0;
    default:
      zip_error_set(&src->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// Makes the libzip source of `src`, made with new, which the source then owns; null, with `src`
// freed, when libzip cannot make it.
template <class Source>
zip_source_t* make_read_source(zip_t* za, Source* src) {
  zip_error_init(&src->error);
  zip_source_t* source = zip_source_function(za, read_source_callback<Source>, src);
  if (source == nullptr) {
    zip_error_fini(&src->error);
    delete src;
  }
  return source;
}

// A local file read when the archive is finished: opened then without following a link.
struct LocalFileSource {
  std::string path;
  std::uint64_t size = 0;
  std::time_t mtime = 0;
  int fd = -1;
  std::function<void()> on_done;
  zip_error_t error;

  ~LocalFileSource() {
    if (fd >= 0) ::close(fd);
  }

  zip_int64_t open() {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
      zip_error_set(&error, ZIP_ER_OPEN, errno);
      return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      zip_error_set(&error, ZIP_ER_OPEN, S_ISREG(st.st_mode) ? errno : EINVAL);
      ::close(fd);
      fd = -1;
      return -1;
    }
    return 0;
  }

  zip_int64_t read(void* data, zip_uint64_t len) {
    for (;;) {
      ssize_t n = ::read(fd, data, len);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      zip_error_set(&error, ZIP_ER_READ, errno);
      return -1;
    }
  }

  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    // libzip may read a source twice (storing what did not compress); count it once.
    if (on_done) std::exchange(on_done, nullptr)();
  }
};

// A member of another archive decoded here and handed to libzip as plain data.
struct RecodeSource {
  zip_t* archive = nullptr;
  std::uint64_t index = 0;
  std::optional<std::string> password;
  std::uint64_t size = 0;
  std::time_t mtime = 0;
  std::optional<MemberReader> reader;
  zip_error_t error;

  zip_int64_t failed(const ReadFailure& failure) {
    zip_error_set(
        &error,
        failure.kind == ReadFailure::Kind::WrongPassword ? ZIP_ER_WRONGPASSWD : ZIP_ER_INCONS, 0);
    return -1;
  }

  zip_int64_t open() {
    auto opened = MemberReader::open(archive, index, true, password);
    if (!opened) return failed(opened.error());
    reader.emplace(std::move(*opened));
    return 0;
  }

  zip_int64_t read(void* data, zip_uint64_t len) {
    auto got = reader->read(static_cast<std::uint8_t*>(data), len);
    if (!got) return failed(got.error());
    return static_cast<zip_int64_t>(*got);
  }

  void close() { reader.reset(); }
};

// Extra fields that libzip writes itself or that a new name would make wrong.
bool extra_field_is_managed(zip_uint16_t id) {
  return id == 0x0001 || id == 0x9901 || id == 0x7075 || id == 0x6375;
}

}  // namespace

struct ZipWriter::Impl {
  FdSink sink;
  zip_t* za = nullptr;
  ~Impl() {
    if (za != nullptr) zip_discard(za);
    zip_error_fini(&sink.error);
  }
  Error last_error() const { return zip_error_to_reply(failure_from(zip_get_error(za))); }

  plimbar::expected<void, Error> apply(zip_int64_t index, const EntryOptions& options, bool dir) {
    auto idx = static_cast<zip_uint64_t>(index);
    if (!dir) {
      zip_int32_t method = options.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE;
      if (zip_set_file_compression(za, idx, method, options.deflate ? options.level : 0) != 0) {
        return plimbar::unexpected(last_error());
      }
    } else if (zip_set_file_compression(za, idx, ZIP_CM_STORE, 0) != 0) {
      return plimbar::unexpected(last_error());
    }
    zip_uint32_t type = dir ? S_IFDIR : S_IFREG;
    zip_uint32_t attributes = ((type | (options.permissions & 07777)) & 0xffffu) << 16;
    if (dir) attributes |= 0x10;  // MS-DOS directory bit
    if (zip_file_set_external_attributes(za, idx, 0, ZIP_OPSYS_UNIX, attributes) != 0 ||
        zip_file_set_dostime(za, idx, options.time.time, options.time.date, 0) != 0) {
      return plimbar::unexpected(last_error());
    }
    if (!dir && options.password && !options.password->empty() &&
        zip_file_set_encryption(za, idx, ZIP_EM_AES_256, options.password->c_str()) != 0) {
      return plimbar::unexpected(last_error());
    }
    return {};
  }
};

plimbar::expected<ZipWriter, Error> ZipWriter::create(int fd) {
  use_utc_for_dos_times();
  ZipWriter writer;
  writer.impl_ = std::make_unique<Impl>();
  auto& impl = *writer.impl_;
  impl.sink.fd = fd;
  zip_error_init(&impl.sink.error);
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_function_create(fd_sink_callback, &impl.sink, &error);
  if (source != nullptr) {
    impl.za = zip_open_from_source(source, ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (impl.za == nullptr) zip_source_free(source);
  }
  if (impl.za == nullptr) {
    Error reply = zip_error_to_reply(failure_from(&error));
    zip_error_fini(&error);
    return plimbar::unexpected(reply);
  }
  zip_error_fini(&error);
  return writer;
}

ZipWriter::ZipWriter(ZipWriter&&) noexcept = default;
ZipWriter& ZipWriter::operator=(ZipWriter&&) noexcept = default;
ZipWriter::~ZipWriter() = default;

plimbar::expected<void, Error> ZipWriter::set_comment(std::string_view comment) {
  if (comment.empty()) return {};
  if (comment.size() > 0xffff ||
      zip_set_archive_comment(impl_->za, comment.data(),
                              static_cast<zip_uint16_t>(comment.size())) != 0) {
    return plimbar::unexpected(impl_->last_error());
  }
  return {};
}

plimbar::expected<void, Error> ZipWriter::add_dir(const std::string& name,
                                                  const EntryOptions& options) {
  zip_int64_t index = zip_dir_add(impl_->za, name.c_str(), ZIP_FL_ENC_GUESS);
  if (index < 0) return plimbar::unexpected(impl_->last_error());
  return impl_->apply(index, options, true);
}

plimbar::expected<void, Error> ZipWriter::add_local_file(const std::string& name,
                                                         const std::string& local_path,
                                                         const EntryOptions& options,
                                                         std::function<void()> on_done) {
  struct stat st {};
  if (::stat(local_path.c_str(), &st) != 0) {
    return plimbar::unexpected(Error{ErrorCode::Other, system_text(errno)});
  }
  auto* ctx = new LocalFileSource;
  ctx->path = local_path;
  ctx->size = static_cast<std::uint64_t>(st.st_size);
  ctx->mtime = st.st_mtime;
  ctx->on_done = std::move(on_done);
  zip_source_t* source = make_read_source(impl_->za, ctx);
  if (source == nullptr) return plimbar::unexpected(impl_->last_error());
  zip_int64_t index = zip_file_add(impl_->za, name.c_str(), source, ZIP_FL_ENC_GUESS);
  if (index < 0) {
    Error reply = impl_->last_error();
    zip_source_free(source);
    return plimbar::unexpected(reply);
  }
  return impl_->apply(index, options, false);
}

plimbar::expected<void, Error> ZipWriter::add_bytes(const std::string& name,
                                                    const plugin_protocol::Bytes& data,
                                                    const EntryOptions& options) {
  zip_source_t* source = zip_source_buffer(impl_->za, data.data(), data.size(), 0);
  if (source == nullptr) return plimbar::unexpected(impl_->last_error());
  zip_int64_t index = zip_file_add(impl_->za, name.c_str(), source, ZIP_FL_ENC_GUESS);
  if (index < 0) {
    Error reply = impl_->last_error();
    zip_source_free(source);
    return plimbar::unexpected(reply);
  }
  return impl_->apply(index, options, false);
}

plimbar::expected<void, Error> ZipWriter::copy_raw(zip_t* source, std::uint64_t index,
                                                   const std::string& name,
                                                   const std::optional<std::string>& password) {
  auto source_error = [&] { return zip_error_to_reply(failure_from(zip_get_error(source))); };
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(source, index, 0, &st) != 0) return plimbar::unexpected(source_error());
  bool encrypted = (st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE;
  bool stored = (st.valid & ZIP_STAT_COMP_METHOD) && st.comp_method == ZIP_CM_STORE;
  bool aes = encrypted &&
             (st.encryption_method == ZIP_EM_AES_128 || st.encryption_method == ZIP_EM_AES_192 ||
              st.encryption_method == ZIP_EM_AES_256);
  // libzip 1.7 copies encrypted data as it is only for WinZip AES members that are
  // compressed and at least 20 bytes long; it fails on stored ones and on the short ones it
  // would mark as AES version 1. Those are decoded here and encrypted again with the same
  // password.
  bool reencrypt = encrypted && (!aes || stored || st.size < 20);
  zip_source_t* data = nullptr;
  if (reencrypt) {
    if (!password || password->empty()) {
      return plimbar::unexpected(
          Error{ErrorCode::Locked, "a password is needed to copy an encrypted member"});
    }
    auto* ctx = new RecodeSource;
    ctx->archive = source;
    ctx->index = index;
    ctx->password = password;
    ctx->size = st.size;
    ctx->mtime = st.mtime;
    data = make_read_source(impl_->za, ctx);
  } else {
    data = zip_source_zip(impl_->za, source, index, encrypted ? ZIP_FL_ENCRYPTED : 0, 0, -1);
  }
  if (data == nullptr) return plimbar::unexpected(impl_->last_error());
  zip_int64_t added = zip_file_add(impl_->za, name.c_str(), data, ZIP_FL_ENC_GUESS);
  if (added < 0) {
    Error reply = impl_->last_error();
    zip_source_free(data);
    return plimbar::unexpected(reply);
  }
  auto idx = static_cast<zip_uint64_t>(added);
  zip_t* za = impl_->za;
  // A stored member must be declared stored, or libzip would compress it on the way.
  if ((stored || (reencrypt && st.comp_method != ZIP_CM_DEFLATE)) &&
      zip_set_file_compression(za, idx, stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0) != 0) {
    return plimbar::unexpected(impl_->last_error());
  }
  if (reencrypt) {
    zip_uint16_t method = st.encryption_method;
    if (method != ZIP_EM_TRAD_PKWARE && method != ZIP_EM_AES_128 && method != ZIP_EM_AES_192) {
      method = ZIP_EM_AES_256;
    }
    if (zip_file_set_encryption(za, idx, method, password->c_str()) != 0) {
      return plimbar::unexpected(impl_->last_error());
    }
  } else if (encrypted && zip_file_set_encryption(za, idx, st.encryption_method, nullptr) != 0) {
    return plimbar::unexpected(impl_->last_error());
  }
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(source, index, 0, &opsys, &attributes) != 0) {
    return plimbar::unexpected(source_error());
  }
  if (zip_file_set_external_attributes(za, idx, 0, opsys, attributes) != 0) {
    return plimbar::unexpected(impl_->last_error());
  }
  if ((st.valid & ZIP_STAT_MTIME) && zip_file_set_mtime(za, idx, st.mtime, 0) != 0) {
    return plimbar::unexpected(impl_->last_error());
  }
  for (zip_flags_t where : {ZIP_FL_CENTRAL, ZIP_FL_LOCAL}) {
    zip_int16_t count = zip_file_extra_fields_count(source, index, where);
    for (zip_int16_t i = 0; i < count; ++i) {
      zip_uint16_t id = 0;
      zip_uint16_t length = 0;
      const zip_uint8_t* field = zip_file_extra_field_get(
          source, index, static_cast<zip_uint16_t>(i), &id, &length, where);
      if (field == nullptr || extra_field_is_managed(id)) continue;
      if (zip_file_extra_field_set(za, idx, id, ZIP_EXTRA_FIELD_NEW, field, length, where) != 0) {
        return plimbar::unexpected(impl_->last_error());
      }
    }
  }
  zip_uint32_t comment_length = 0;
  const char* comment = zip_file_get_comment(source, index, &comment_length, ZIP_FL_ENC_RAW);
  if (comment != nullptr && comment_length > 0 &&
      zip_file_set_comment(za, idx, comment, static_cast<zip_uint16_t>(comment_length), 0) != 0) {
    return plimbar::unexpected(impl_->last_error());
  }
  return {};
}

plimbar::expected<void, Error> ZipWriter::finish() {
  std::string comment;
  int comment_length = 0;
  if (const char* c = zip_get_archive_comment(impl_->za, &comment_length, ZIP_FL_ENC_RAW)) {
    comment.assign(c, static_cast<std::size_t>(comment_length));
  }
  if (zip_close(impl_->za) != 0) return plimbar::unexpected(impl_->last_error());
  impl_->za = nullptr;
  if (!impl_->sink.began || impl_->sink.removed) {
    // libzip writes nothing for an archive without members; an empty archive is just the
    // end record.
    std::vector<std::uint8_t> record = {'P', 'K', 5, 6, 0, 0, 0, 0, 0, 0,
                                        0,   0,   0, 0, 0, 0, 0, 0, 0, 0};
    record.push_back(static_cast<std::uint8_t>(comment.size() & 0xff));
    record.push_back(static_cast<std::uint8_t>(comment.size() >> 8));
    record.insert(record.end(), comment.begin(), comment.end());
    if (::ftruncate(impl_->sink.fd, 0) != 0 ||
        ::pwrite(impl_->sink.fd, record.data(), record.size(), 0) !=
            static_cast<ssize_t>(record.size())) {
      return plimbar::unexpected(Error{ErrorCode::Other, system_text(errno)});
    }
  }
  return {};
}

}  // namespace zipwell
