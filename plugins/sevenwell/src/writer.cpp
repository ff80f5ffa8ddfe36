// The 7z writer: LZMA2 or COPY per file, optional AES-256 and an optional encrypted header.
#include "sevenz/writer.hpp"

#include <lzma.h>
#include <openssl/evp.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "aes.hpp"
#include "huge_pages.hpp"
#include "lzma2_encoder.hpp"

namespace sevenz {

// Writes a 7z archive front to back to a descriptor. WriterImpl gives each file with data a block
// of its own: begin_file, write and end_file pass the bytes through optional LZMA2 and AES stages
// to Output, while sizes and checksums gather in folders_ and files_. finish turns those lists
// into the header and then fills in the 32 bytes reserved by init. Calls must come in that order,
// with finish last; add_empty records entries without data between files. fill_random supplies the
// salt and the initialisation vectors.
bool fill_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0 && errno == EINTR) continue;
    // A short count is normal and the loop asks for the rest. An error or a zero count fails the
    // whole fill, and the callers then give up rather than encrypt with a partly filled salt or
    // vector.
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

namespace {

// Match length at which the encoder takes a match without looking further, at preset 6.
constexpr std::uint32_t NORMAL_NICE_LEN = 32;

class ByteWriter {
 public:
  std::vector<std::uint8_t> out;
  void byte(std::uint8_t b) { out.push_back(b); }
  // The leading one bits of the first byte tell how many bytes follow, low byte first; its
  // remaining bits hold the top of the value. So 300 (0x12C) is written as 81 2C, and 0x4000 needs
  // two extra bytes: C0 00 40.
  void number(std::uint64_t v) {
    if (v < 0x80) {
      byte(static_cast<std::uint8_t>(v));
      return;
    }
    int extra = 1;
    while (extra < 8 && v >= (std::uint64_t{1} << (7 * (extra + 1))))
      ++extra;
    std::uint8_t first = static_cast<std::uint8_t>(0xFF00u >> extra);
    // With eight extra bytes the first is 0xFF and has no room for value bits; a shift by 64 would
    // also be undefined.
    if (extra < 8) first |= static_cast<std::uint8_t>(v >> (8 * extra));
    byte(first);
    for (int i = 0; i < extra; ++i)
      byte(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void fixed(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i)
      byte(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  // The first flag goes to the highest bit and the last byte is filled up with zeros: true, false,
  // true gives 0xA0.
  void bits(const std::vector<bool>& v) {
    std::uint8_t cur = 0;
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (v[i]) cur |= static_cast<std::uint8_t>(0x80 >> (i % 8));
      if (i % 8 == 7) {
        byte(cur);
        cur = 0;
      }
    }
    if (v.size() % 8) byte(cur);
  }
  void bytes(std::span<const std::uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); }
};

struct WrittenCoder {
  std::uint64_t method;
  std::vector<std::uint8_t> props;
};

struct WrittenFolder {
  std::vector<WrittenCoder>
      coders;  // coder 0 gives the data; each later coder feeds the one before
  std::vector<std::uint64_t> unpack_sizes;
  std::uint64_t pack_size = 0;
  std::uint32_t crc = 0;
};

struct WrittenFile {
  std::string name;
  bool has_stream = false, is_dir = false;
  std::optional<std::uint64_t> mtime;
};

// Sizes step through 2 and 3 times powers of two, and the smallest one that holds dict is taken.
// For 300000, step 12 is 262144 and too small, step 13 is 393216, so 13 is returned. Above 3 GiB
// the answer is 40.
std::uint8_t lzma2_dict_prop(std::uint32_t dict) {
  for (std::uint8_t p = 0; p < 40; ++p)
    if (((2u | (p & 1u)) << (p / 2 + 11)) >= dict) return p;
  return 40;
}

void put_utf16(ByteWriter& w, const std::string& name) {
  for (char16_t c : detail::utf8_to_utf16(name))
    w.fixed(c, 2);
  w.fixed(0, 2);
}

// Sequential output with the bytes counted.
class Output {
 public:
  // Counting starts at 0 and serves as the file offset, so fd must stand at the start of the file.
  // The descriptor is not closed here.
  explicit Output(int fd) : fd_(fd) {}
  Result<void> write(const std::uint8_t* d, std::size_t n) {
    while (n > 0) {
      ssize_t w = ::write(fd_, d, n);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return plimbar::unexpected(io_error("write", errno));
      d += w;
      n -= static_cast<std::size_t>(w);
      pos_ += static_cast<std::uint64_t>(w);
    }
    return {};
  }
  std::uint64_t pos() const { return pos_; }
  int fd() const { return fd_; }

 private:
  int fd_;
  std::uint64_t pos_ = 0;
};

// Encrypts what passes through with AES-256-CBC; the tail is padded with zeros to a block.
class AesSink {
 public:
  ~AesSink() { EVP_CIPHER_CTX_free(ctx_); }
  Result<void> start(const std::array<std::uint8_t, 32>& key,
                     const std::array<std::uint8_t, 16>& iv) {
    ctx_ = EVP_CIPHER_CTX_new();
    if (!ctx_ || EVP_EncryptInit_ex(ctx_, EVP_aes_256_cbc(), nullptr, key.data(), iv.data()) != 1)
      return plimbar::unexpected(Error{Error::Kind::Io, "AES init failed", 0});
    EVP_CIPHER_CTX_set_padding(ctx_, 0);
    return {};
  }
  Result<void> put(Output& out, const std::uint8_t* d, std::size_t n) {
    fed_ += n;
    while (n > 0) {
      std::size_t take = std::min<std::size_t>(n, 1 << 16);
      // The cipher may hold up to 15 bytes from the call before, so a step can give out more than
      // it takes in.
      buf_.resize(take + 16);
      int len = 0;
      if (EVP_EncryptUpdate(ctx_, buf_.data(), &len, d, static_cast<int>(take)) != 1)
        return plimbar::unexpected(Error{Error::Kind::Io, "AES encryption failed", 0});
      if (auto r = out.write(buf_.data(), static_cast<std::size_t>(len)); !r) return r;
      d += take;
      n -= take;
    }
    return {};
  }
  // For 20 bytes fed, 12 zeros are added, which pushes out the last block; a multiple of 16 needs
  // none. fed_ is put back to 20 because the header records the coded size without the padding.
  Result<void> finish(Output& out) {
    std::uint8_t zeros[16] = {};
    std::size_t pad = (16 - fed_ % 16) % 16;
    std::uint64_t fed = fed_;
    if (auto r = put(out, zeros, pad); !r) return r;
    fed_ = fed;
    return {};
  }
  std::uint64_t fed() const { return fed_; }

 private:
  EVP_CIPHER_CTX* ctx_ = nullptr;
  std::vector<std::uint8_t> buf_;
  std::uint64_t fed_ = 0;
};

class WriterImpl final : public Writer {
 public:
  // One encoder serves every block: started again for each, it keeps the memory of its
  // tables where their sizes stay the same (many small files). Its tables are read at random
  // and live in huge pages.
  WriterImpl(int fd, WriterOptions o)
      : out_(fd),
        opt_(std::move(o)),
        lzma_(detail::huge_page_allocator(),
              [this](const std::uint8_t* d, std::size_t n) { return emit(d, n); }) {}

  Result<void> init() {
    std::uint8_t zero[32] = {};
    if (opt_.password) {
      // One salt and one key serve the whole archive; begin_stream copies aes_ and gives each copy
      // its own vector.
      aes_.salt.resize(16);
      if (!fill_random(aes_.salt)) return plimbar::unexpected(random_failure());
      key_ = detail::derive_key(*opt_.password, aes_);
    }
    // Room for the start header, which finish writes last; until then the file begins with zeros.
    return out_.write(zero, sizeof zero);
  }

  Result<void> add_empty(const std::string& name, bool is_dir,
                         std::optional<std::uint64_t> mtime) override {
    // The directory flag marks a directory; its name carries no trailing slash.
    std::string stored = name;
    while (is_dir && stored.size() > 1 && stored.back() == '/')
      stored.pop_back();
    files_.push_back(WrittenFile{std::move(stored), false, is_dir, mtime});
    return {};
  }

  Result<void> begin_file(const std::string& name, std::optional<std::uint64_t> mtime,
                          std::uint64_t size_hint) override {
    // Files with data and folders pair up by order alone, so each file with has_stream set needs
    // exactly one folder. size_hint only limits the dictionary; the recorded size is what write
    // counts.
    files_.push_back(WrittenFile{name, true, false, mtime});
    WrittenFolder f;
    if (auto r = begin_stream(f, size_hint, opt_.password.has_value()); !r) return r;
    folders_.push_back(std::move(f));
    crc_ = 0;
    size_ = 0;
    return {};
  }

  Result<void> write(std::span<const std::uint8_t> data) override {
    crc_ = crc32(data, crc_);
    size_ += data.size();
    return encode(data.data(), data.size(), false);
  }

  Result<void> end_file() override {
    if (auto r = encode(nullptr, 0, true); !r) return r;
    auto& f = folders_.back();
    f.crc = crc_;
    return end_stream(f, size_);
  }

  Result<void> finish() override {
    std::uint64_t pack_end = out_.pos();
    ByteWriter h;
    write_header(h);
    std::vector<std::uint8_t> header = std::move(h.out);
    const bool encrypt_header = opt_.password && opt_.encrypt_header;
    // An encrypted header goes into a block of its own, compressed and encrypted like the
    // files. In a compressed archive a plain header is compressed the same way: one name and
    // one block description per file make it a few percent of an archive of small files.
    if (!files_.empty() && (encrypt_header || opt_.preset >= 0)) {
      WrittenFolder f;
      f.crc = crc32(header);
      std::uint64_t start = out_.pos();
      if (auto r = begin_stream(f, header.size(), encrypt_header); !r) return r;
      if (auto r = encode(header.data(), header.size(), false); !r) return r;
      if (auto r = encode(nullptr, 0, true); !r) return r;
      if (auto r = end_stream(f, header.size()); !r) return r;
      ByteWriter e;
      // This short record stays in the clear: it tells a reader where the packed header lies and
      // how to decode it. pack_end then moves behind that block, to where the record itself is
      // written.
      e.byte(0x17);  // encoded header
      e.byte(0x06);
      e.number(start - 32);
      e.number(1);
      e.byte(0x09);
      e.number(f.pack_size);
      e.byte(0x00);
      e.byte(0x07);
      write_folders(e, std::span(&f, 1));
      e.byte(0x00);
      header = std::move(e.out);
      pack_end = out_.pos();
    }
    if (files_.empty()) {
      header.clear();  // an empty archive has no header at all
      pack_end = 32;
    }
    if (auto r = out_.write(header.data(), header.size()); !r) return r;
    std::uint8_t start[32] = {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C, 0, 4};
    ByteWriter sh;
    // Positions count from the end of the 32 bytes: with 100 packed bytes pack_end is 132 and 100
    // is stored.
    sh.fixed(pack_end - 32, 8);
    sh.fixed(header.size(), 8);
    sh.fixed(header.empty() ? 0 : crc32(header), 4);
    std::memcpy(start + 12, sh.out.data(), 20);
    // The checksum at offset 8 covers the 20 bytes from offset 12, so these must be in place
    // before it is computed.
    std::uint32_t c = crc32(std::span<const std::uint8_t>(start + 12, 20));
    for (int i = 0; i < 4; ++i)
      start[8 + i] = static_cast<std::uint8_t>(c >> (8 * i));
    // pwrite leaves the descriptor's position alone. As this comes last, an error in the writes
    // above leaves a file that still starts with zeros.
    for (std::size_t done = 0; done < 32;) {
      ssize_t w = ::pwrite(out_.fd(), start + done, 32 - done, static_cast<off_t>(done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return plimbar::unexpected(io_error("write", errno));
      done += static_cast<std::size_t>(w);
    }
    return {};
  }

 private:
  static Error random_failure() { return Error{Error::Kind::Io, RANDOM_FAILURE_TEXT, 0}; }

  // A negative preset stores the data uncompressed, and one above 9 counts as 9. Coders are listed
  // from the data outwards, so AES follows LZMA2 or COPY.
  Result<void> begin_stream(WrittenFolder& f, std::uint64_t size_hint, bool encrypt) {
    compress_ = opt_.preset >= 0;
    if (compress_) {
      lzma_options_lzma lz{};
      lzma_lzma_preset(&lz, static_cast<std::uint32_t>(std::min(opt_.preset, 9)));
      // A dictionary beyond the data size buys nothing and costs memory.
      std::uint64_t want = std::max<std::uint64_t>(size_hint, 4096);
      lz.dict_size = static_cast<std::uint32_t>(std::min<std::uint64_t>(lz.dict_size, want));
      // At preset 6 the encoder takes a match of 32 bytes without searching further (the
      // preset says 64): a fifth less time for an archive within a few tenths of a percent.
      if (opt_.preset == 6) lz.nice_len = NORMAL_NICE_LEN;
      if (auto r = lzma_.start(lz); !r) return r;
      f.coders.push_back({METHOD_LZMA2, {lzma2_dict_prop(lz.dict_size)}});
    } else {
      f.coders.push_back({METHOD_COPY, {}});
    }
    coded_ = 0;
    if (encrypt) {
      // Every encrypted block gets its own initialisation vector.
      detail::AesProps props = aes_;
      if (!fill_random(props.iv)) return plimbar::unexpected(random_failure());
      f.coders.push_back({METHOD_AES, detail::encode_aes_props(props)});
      aes_sink_ = std::make_unique<AesSink>();
      if (auto r = aes_sink_->start(key_, props.iv); !r) return r;
    } else {
      // An unencrypted header may follow encrypted files, so the sink of the last file must not
      // stay.
      aes_sink_.reset();
    }
    stream_start_ = out_.pos();
    return {};
  }

  // Sizes follow the order of the coders. If 1000 bytes compress to 300 and are encrypted, they
  // are 1000 and 300, and the packed size is 304 once finish has padded the tail, which is why it
  // is taken last.
  Result<void> end_stream(WrittenFolder& f, std::uint64_t size) {
    f.unpack_sizes.push_back(size);
    if (aes_sink_) {
      f.unpack_sizes.push_back(aes_sink_->fed());
      if (auto r = aes_sink_->finish(out_); !r) return r;
    }
    f.pack_size = out_.pos() - stream_start_;
    return {};
  }

  // Coded bytes go to the AES stage or straight to the file.
  Result<void> emit(const std::uint8_t* d, std::size_t n) {
    coded_ += n;
    if (aes_sink_) return aes_sink_->put(out_, d, n);
    return out_.write(d, n);
  }

  Result<void> encode(const std::uint8_t* d, std::size_t n, bool last) {
    if (!compress_) return n ? emit(d, n) : Result<void>{};
    if (n)
      if (auto r = lzma_.put({d, n}); !r) return r;
    return last ? lzma_.finish() : Result<void>{};
  }

  static void write_folders(ByteWriter& w, std::span<const WrittenFolder> folders) {
    w.byte(0x0B);
    w.number(folders.size());
    w.byte(0);
    for (const auto& f : folders) {
      w.number(f.coders.size());
      for (const auto& c : f.coders) {
        std::uint8_t id[8];
        int len = 0;
        // Bytes are gathered low first and written high first: 0x1234 goes out as 12 34 with a
        // length of 2. The test on len gives an id of zero its one byte.
        for (std::uint64_t m = c.method; len == 0 || m != 0; m >>= 8)
          id[len++] = static_cast<std::uint8_t>(m);
        w.byte(static_cast<std::uint8_t>(len | (c.props.empty() ? 0 : 0x20)));
        for (int i = len - 1; i >= 0; --i)
          w.byte(id[i]);
        if (!c.props.empty()) {
          w.number(c.props.size());
          w.bytes(c.props);
        }
      }
      // Coder i reads the output of coder i + 1; the last coder reads the packed stream.
      for (std::size_t i = 0; i + 1 < f.coders.size(); ++i) {
        w.number(i);
        w.number(i + 1);
      }
    }
    w.byte(0x0C);
    for (const auto& f : folders)
      for (auto s : f.unpack_sizes)
        w.number(s);
    w.byte(0x0A);
    w.byte(1);
    for (const auto& f : folders)
      w.fixed(f.crc, 4);
    w.byte(0x00);
  }

  void write_header(ByteWriter& w) {
    w.byte(0x01);
    if (!folders_.empty()) {
      w.byte(0x04);
      w.byte(0x06);
      w.number(0);
      w.number(folders_.size());
      w.byte(0x09);
      for (const auto& f : folders_)
        w.number(f.pack_size);
      w.byte(0x00);
      w.byte(0x07);
      write_folders(w, folders_);
      w.byte(0x00);
    }
    if (!files_.empty()) {
      w.byte(0x05);
      w.number(files_.size());
      // empty_file has one flag for each entry without data, not for each file. For a file with
      // data, a directory and an empty file the flags are 0 1 1 and 0 1, packed as 60 and 40 in
      // hex.
      std::vector<bool> empty_stream, empty_file;
      for (const auto& f : files_) {
        empty_stream.push_back(!f.has_stream);
        if (!f.has_stream) empty_file.push_back(!f.is_dir);
      }
      if (std::count(empty_stream.begin(), empty_stream.end(), true) > 0) {
        ByteWriter b;
        b.bits(empty_stream);
        w.byte(0x0E);
        w.number(b.out.size());
        w.bytes(b.out);
        if (std::count(empty_file.begin(), empty_file.end(), true) > 0) {
          ByteWriter e;
          e.bits(empty_file);
          w.byte(0x0F);
          w.number(e.out.size());
          w.bytes(e.out);
        }
      }
      // Each property is built in a buffer of its own because its length in bytes is written
      // before it.
      ByteWriter names;
      names.byte(0);
      for (const auto& f : files_)
        put_utf16(names, f.name);
      w.byte(0x11);
      w.number(names.out.size());
      w.bytes(names.out);
      std::vector<bool> has_time;
      for (const auto& f : files_)
        has_time.push_back(f.mtime.has_value());
      std::size_t timed =
          static_cast<std::size_t>(std::count(has_time.begin(), has_time.end(), true));
      if (timed > 0) {
        ByteWriter t;
        if (timed == files_.size()) {
          t.byte(1);
        } else {
          t.byte(0);
          t.bits(has_time);
        }
        t.byte(0);
        for (const auto& f : files_)
          if (f.mtime) t.fixed(*f.mtime, 8);
        w.byte(0x14);
        w.number(t.out.size());
        w.bytes(t.out);
      }
      ByteWriter attrs;  // directories carry the directory attribute
      attrs.byte(1);
      attrs.byte(0);
      for (const auto& f : files_)
        attrs.fixed(f.is_dir ? 0x10 : 0x20, 4);
      w.byte(0x15);
      w.number(attrs.out.size());
      w.bytes(attrs.out);
      w.byte(0x00);
    }
    w.byte(0x00);
  }

  Output out_;
  WriterOptions opt_;
  detail::AesProps aes_;
  std::array<std::uint8_t, 32> key_{};
  std::unique_ptr<AesSink> aes_sink_;
  // Its callback holds a pointer to this writer, so the object must stay at one address; create
  // builds it on the heap and hands out only the pointer.
  detail::Lzma2Encoder lzma_;
  bool compress_ = true;
  std::uint64_t coded_ = 0, stream_start_ = 0, size_ = 0;
  std::uint32_t crc_ = 0;
  std::vector<WrittenFolder> folders_;
  std::vector<WrittenFile> files_;
};

}  // namespace

Result<std::unique_ptr<Writer>> Writer::create(int fd, WriterOptions options) {
  // An empty password counts as none. Without a password there is no key, so header encryption is
  // switched off too instead of failing.
  if (options.password && options.password->empty()) options.password.reset();
  if (!options.password) options.encrypt_header = false;
  auto w = std::make_unique<WriterImpl>(fd, std::move(options));
  if (auto r = w->init(); !r) return plimbar::unexpected(r.error());
  return std::unique_ptr<Writer>(std::move(w));
}

}  // namespace sevenz
