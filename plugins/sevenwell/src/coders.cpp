// Decoding streams for the coders read through liblzma, libbz2 and zlib.
#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "huge_pages.hpp"
#include "streams.hpp"

namespace sevenz::detail {

// Turns a coder description and its input streams into a pull stream of decoded bytes.
// make_coder_stream picks the decoder by method id and hands over the inputs, which the new stream
// then owns; reading the outermost stream pulls data through the chain. The library-backed
// decoders share one pattern: an InputBuffer holds compressed bytes, a loop feeds them to the
// library until some output appears, and left_ stops the output at the declared size. Input that
// runs dry before that is reported through data_error.
Error data_error(std::string message) {
  return Error{Error::Kind::Data, std::move(message), 0};
}

// Refills only when the previous bytes are used up, so a call with data left returns true and
// loses nothing. False means the input reported its end with a 0-byte read.
Result<bool> InputBuffer::fill() {
  if (pos_ < end_) return true;
  auto got = in_->read(buf_.data(), buf_.size());
  if (!got) return plimbar::unexpected(got.error());
  pos_ = 0;
  end_ = *got;
  return end_ > 0;
}

namespace {

// One packed stream of the archive, seen as left_ bytes at offset_. The Source is shared but the
// offset is not, so several of these can be read in turn without disturbing one another.
class PackStream final : public Stream {
 public:
  PackStream(std::shared_ptr<Source> source, std::uint64_t offset, std::uint64_t size)
      : source_(std::move(source)), offset_(offset), left_(size) {}
  Result<std::size_t> read(std::uint8_t* buf, std::size_t len) override {
    if (left_ == 0) return std::size_t{0};
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(len, left_));
    auto got = source_->read_at(buf, n, offset_);
    if (!got) return got;
    if (*got == 0) return plimbar::unexpected(data_error("unexpected end of archive"));
    offset_ += *got;
    left_ -= *got;
    return *got;
  }

 private:
  std::shared_ptr<Source> source_;
  std::uint64_t offset_, left_;
};

// Passes its input through, exactly `size` bytes.
class CopyStream final : public Stream {
 public:
  CopyStream(StreamPtr in, std::uint64_t size) : in_(std::move(in)), left_(size) {}
  Result<std::size_t> read(std::uint8_t* buf, std::size_t len) override {
    if (left_ == 0) return std::size_t{0};
    auto got = in_->read(buf, static_cast<std::size_t>(std::min<std::uint64_t>(len, left_)));
    if (!got) return got;
    if (*got == 0) return plimbar::unexpected(data_error("unexpected end of data"));
    left_ -= *got;
    return *got;
  }

 private:
  StreamPtr in_;
  std::uint64_t left_;
};

// Frames arbitrary bytes as stored LZMA2 chunks, so that liblzma's filters can run over data
// that was not LZMA-compressed (a filter cannot end a liblzma chain on its own).
class StoredLzma2Framer final : public Stream {
 public:
  explicit StoredLzma2Framer(StreamPtr in) : in_(std::move(in)) {}
  Result<std::size_t> read(std::uint8_t* buf, std::size_t len) override {
    std::size_t done = 0;
    while (done < len) {
      if (pos_ == chunk_.size()) {
        if (ended_) break;
        // Sized for a full chunk first: a three-byte header plus up to 65536 bytes, the most its
        // 16-bit size field can express. The input is read straight in behind the header.
        chunk_.resize(3 + 65536);
        std::size_t have = 0;
        while (have < 65536) {
          auto got = in_->read(chunk_.data() + 3 + have, 65536 - have);
          if (!got) return got;
          if (*got == 0) break;
          have += *got;
        }
        pos_ = 0;
        // A single zero byte is the LZMA2 end marker. It goes out as a chunk of its own, and
        // ended_ stops the next refill.
        if (have == 0) {
          chunk_.assign(1, 0x00);
          ended_ = true;
        } else {
          // Control byte 1 is a stored chunk that resets the dictionary, which LZMA2 requires of
          // the first chunk; 2 is a stored chunk that keeps it.
          chunk_[0] = first_ ? 0x01 : 0x02;
          // The size field holds the length minus one, high byte first: 1000 bytes give 999,
          // stored as 03 E7.
          chunk_[1] = static_cast<std::uint8_t>((have - 1) >> 8);
          chunk_[2] = static_cast<std::uint8_t>(have - 1);
          chunk_.resize(3 + have);
          first_ = false;
        }
      }
      std::size_t n = std::min(len - done, chunk_.size() - pos_);
      std::memcpy(buf + done, chunk_.data() + pos_, n);
      pos_ += n;
      done += n;
    }
    return done;
  }

 private:
  StreamPtr in_;
  std::vector<std::uint8_t> chunk_;
  std::size_t pos_ = 0;
  bool first_ = true, ended_ = false;
};

// Runs a raw liblzma filter chain over its input. init() must succeed before the first read(),
// since it sets up the decoder inside strm_; the destructor can run either way because
// LZMA_STREAM_INIT is a valid state for lzma_end.
class LzmaStream final : public Stream {
 public:
  LzmaStream(StreamPtr in, std::uint64_t out_size) : in_(std::move(in)), left_(out_size) {}
  ~LzmaStream() override { lzma_end(&strm_); }
  Result<void> init(const lzma_filter* filters) {
    strm_.allocator = huge_page_allocator();  // the dictionary is read at random
    if (lzma_raw_decoder(&strm_, filters) != LZMA_OK)
      return plimbar::unexpected(
          Error{Error::Kind::Unsupported, "unsupported coder properties", 0});
    return {};
  }
  Result<std::size_t> read(std::uint8_t* buf, std::size_t len) override {
    if (left_ == 0 || len == 0) return std::size_t{0};
    len = static_cast<std::size_t>(std::min<std::uint64_t>(len, left_));
    strm_.next_out = buf;
    strm_.avail_out = len;
    // Repeats until some output appears, because the decoder may take input without yielding bytes
    // yet. Returning 0 here would look like the end of the stream.
    while (strm_.avail_out == len) {
      if (ended_) return plimbar::unexpected(data_error("unexpected end of data"));
      if (in_.available() == 0 && !in_eof_) {
        auto more = in_.fill();
        if (!more) return plimbar::unexpected(more.error());
        in_eof_ = !*more;
      }
      strm_.next_in = in_.data();
      strm_.avail_in = in_.available();
      // LZMA_FINISH tells liblzma that no more input will come. Once begun it has to be kept up,
      // which holds because in_eof_ is not cleared again.
      lzma_ret r = lzma_code(&strm_, in_eof_ ? LZMA_FINISH : LZMA_RUN);
      in_.consume(in_.available() - strm_.avail_in);
      if (r == LZMA_STREAM_END) {
        ended_ = true;
      } else if (r == LZMA_MEM_ERROR) {
        return plimbar::unexpected(data_error("out of memory while decoding"));
      } else if (r != LZMA_OK) {
        // With the input finished, LZMA_BUF_ERROR means the decoder wants bytes that do not exist,
        // so the stream is reported as cut short rather than damaged.
        if (r == LZMA_BUF_ERROR && in_eof_)
          return plimbar::unexpected(data_error("unexpected end of data"));
        return plimbar::unexpected(data_error("data error in LZMA stream"));
      }
    }
    std::size_t n = len - strm_.avail_out;
    left_ -= n;
    return n;
  }

 private:
  InputBuffer in_;
  std::uint64_t left_;
  lzma_stream strm_ = LZMA_STREAM_INIT;
  bool in_eof_ = false, ended_ = false;
};

// Decodes bzip2 data and starts a fresh decoder when one bzip2 stream ends with output still owed.
// active_ tells whether strm_ holds a live decoder that must be released.
class Bzip2Stream final : public Stream {
 public:
  Bzip2Stream(StreamPtr in, std::uint64_t out_size) : in_(std::move(in)), left_(out_size) {}
  ~Bzip2Stream() override {
    if (active_) BZ2_bzDecompressEnd(&strm_);
  }
  Result<std::size_t> read(std::uint8_t* buf, std::size_t len) override {
    if (left_ == 0 || len == 0) return std::size_t{0};
    len = static_cast<std::size_t>(std::min<std::uint64_t>(len, left_));
    std::size_t done = 0;
    while (done == 0) {
      if (!active_) {
        // A stream may hold several concatenated bzip2 streams (multi-threaded encoders).
        std::memset(&strm_, 0, sizeof strm_);
        if (BZ2_bzDecompressInit(&strm_, 0, 0) != BZ_OK)
          return plimbar::unexpected(data_error("bzip2 init failed"));
        active_ = true;
      }
      if (in_.available() == 0) {
        auto more = in_.fill();
        if (!more) return plimbar::unexpected(more.error());
        if (!*more) return plimbar::unexpected(data_error("unexpected end of data"));
      }
      strm_.next_in = const_cast<char*>(reinterpret_cast<const char*>(in_.data()));
      // avail_in and avail_out are 32-bit counts, so buffers are offered in pieces of at most 1
      // GiB; done below uses the same cap to work out what was written.
      strm_.avail_in = static_cast<unsigned>(std::min<std::size_t>(in_.available(), 1u << 30));
      strm_.next_out = reinterpret_cast<char*>(buf);
      strm_.avail_out = static_cast<unsigned>(std::min<std::size_t>(len, 1u << 30));
      unsigned before = strm_.avail_in;
      int r = BZ2_bzDecompress(&strm_);
      in_.consume(before - strm_.avail_in);
      done = std::min<std::size_t>(len, 1u << 30) - strm_.avail_out;
      if (r == BZ_STREAM_END) {
        BZ2_bzDecompressEnd(&strm_);
        active_ = false;
      } else if (r != BZ_OK) {
        return plimbar::unexpected(data_error("data error in bzip2 stream"));
      }
    }
    left_ -= done;
    return done;
  }

 private:
  InputBuffer in_;
  std::uint64_t left_;
  bz_stream strm_{};
  bool active_ = false;
};

class DeflateStream final : public Stream {
 public:
  DeflateStream(StreamPtr in, std::uint64_t out_size) : in_(std::move(in)), left_(out_size) {}
  ~DeflateStream() override {
    if (active_) inflateEnd(&strm_);
  }
  Result<void> init() {
    // Negative window bits select raw deflate without a zlib header or checksum, here with the
    // full 32 KiB window.
    if (inflateInit2(&strm_, -15) != Z_OK)
      return plimbar::unexpected(data_error("inflate init failed"));
    active_ = true;
    return {};
  }
  Result<std::size_t> read(std::uint8_t* buf, std::size_t len) override {
    if (left_ == 0 || len == 0) return std::size_t{0};
    len = static_cast<std::size_t>(
        std::min<std::uint64_t>(len, std::min<std::uint64_t>(left_, 1u << 30)));
    strm_.next_out = buf;
    strm_.avail_out = static_cast<uInt>(len);
    while (strm_.avail_out == len) {
      if (ended_) return plimbar::unexpected(data_error("unexpected end of data"));
      if (in_.available() == 0) {
        auto more = in_.fill();
        if (!more) return plimbar::unexpected(more.error());
        if (!*more) return plimbar::unexpected(data_error("unexpected end of data"));
      }
      strm_.next_in = const_cast<Bytef*>(in_.data());
      strm_.avail_in = static_cast<uInt>(std::min<std::size_t>(in_.available(), 1u << 30));
      uInt before = strm_.avail_in;
      int r = inflate(&strm_, Z_NO_FLUSH);
      in_.consume(before - strm_.avail_in);
      if (r == Z_STREAM_END)
        ended_ = true;
      else if (r != Z_OK)
        return plimbar::unexpected(data_error("data error in deflate stream"));
    }
    std::size_t n = len - strm_.avail_out;
    left_ -= n;
    return n;
  }

 private:
  InputBuffer in_;
  std::uint64_t left_;
  z_stream strm_{};
  bool active_ = false, ended_ = false;
};

Error unsupported_method(std::uint64_t method) {
  char hex[32];
  std::snprintf(hex, sizeof hex, "%llX", static_cast<unsigned long long>(method));
  return Error{Error::Kind::Unsupported, std::string("unsupported compression method ") + hex, 0};
}

// A dictionary larger than the output is never used; clamping it keeps a header from making
// the decoder allocate gigabytes for a small member.
std::uint32_t clamp_dict(std::uint32_t dict, std::uint64_t out_size) {
  // The output size rounded up to a 4096-byte step, and at least 4096: for out_size 10000 that is
  // 12288, so a 16 MiB dictionary shrinks to 12288 bytes while one of 8192 is kept.
  std::uint64_t need = std::max<std::uint64_t>(4096, (out_size + 4095) & ~std::uint64_t{4095});
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(dict, need));
}

// The lzma filter that undoes the branch converter `method`.
lzma_vli branch_filter(std::uint64_t method) {
  struct Converter {
    std::uint64_t method;
    lzma_vli filter;
  };
  static constexpr Converter CONVERTERS[] = {
      {METHOD_X86, LZMA_FILTER_X86},       {METHOD_PPC, LZMA_FILTER_POWERPC},
      {METHOD_IA64, LZMA_FILTER_IA64},     {METHOD_ARM, LZMA_FILTER_ARM},
      {METHOD_ARMT, LZMA_FILTER_ARMTHUMB}, {METHOD_SPARC, LZMA_FILTER_SPARC},
      {METHOD_ARM64, LZMA_FILTER_ARM64},
  };
  // method must be one of the table's entries, since the search result is dereferenced directly.
  // The branch cases in make_coder_stream meet this, with Delta handled before the call; a new
  // branch method needs an entry here and a case there.
  return std::ranges::find(CONVERTERS, method, &Converter::method)->filter;
}

// The filter array and the options it points to live on the caller's stack, so init() runs here,
// before the caller returns.
Result<StreamPtr> lzma_chain(StreamPtr in, std::uint64_t out_size, lzma_filter* filters) {
  auto s = std::make_unique<LzmaStream>(std::move(in), out_size);
  if (auto r = s->init(filters); !r) return plimbar::unexpected(r.error());
  return StreamPtr(std::move(s));
}

}  // namespace

StreamPtr make_pack_stream(std::shared_ptr<Source> source, std::uint64_t offset,
                           std::uint64_t size) {
  return std::make_unique<PackStream>(std::move(source), offset, size);
}

Result<StreamPtr> make_coder_stream(const Coder& coder, std::vector<StreamPtr> inputs,
                                    std::uint64_t out_size, const std::string& password) {
  if (coder.method == METHOD_BCJ2) {
    if (inputs.size() != 4) return plimbar::unexpected(corrupt("BCJ2 coder needs four inputs"));
    return make_bcj2_stream(std::move(inputs), out_size);
  }
  if (inputs.size() != 1) return plimbar::unexpected(unsupported_method(coder.method));
  StreamPtr in = std::move(inputs[0]);
  const auto& p = coder.props;
  switch (coder.method) {
    case METHOD_COPY:
      return StreamPtr(std::make_unique<CopyStream>(std::move(in), out_size));
    case METHOD_LZMA: {
      if (p.size() < 5) return plimbar::unexpected(corrupt("bad LZMA properties"));
      lzma_options_lzma opt{};
      unsigned d = p[0];
      // One byte packs three values as (pb * 5 + lp) * 9 + lc, so 224 is the largest valid one. 93
      // gives lc = 93 % 9 = 3, then 93 / 9 = 10, lp = 10 % 5 = 0 and pb = 10 / 5 = 2.
      if (d >= 9 * 5 * 5) return plimbar::unexpected(corrupt("bad LZMA properties"));
      opt.lc = d % 9;
      d /= 9;
      opt.lp = d % 5;
      opt.pb = d / 5;
      opt.dict_size = std::max<std::uint32_t>(4096, static_cast<std::uint32_t>(p[1]) |
                                                        (static_cast<std::uint32_t>(p[2]) << 8) |
                                                        (static_cast<std::uint32_t>(p[3]) << 16) |
                                                        (static_cast<std::uint32_t>(p[4]) << 24));
      if (opt.lc + opt.lp > 4) return plimbar::unexpected(corrupt("bad LZMA properties"));
      opt.dict_size = clamp_dict(opt.dict_size, out_size);
      // The output size is passed in two 32-bit halves; the flag also allows an end marker in the
      // data, which an LZMA1 stream may carry even when its size is known.
      opt.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
      opt.ext_size_low = static_cast<std::uint32_t>(out_size);
      opt.ext_size_high = static_cast<std::uint32_t>(out_size >> 32);
      lzma_filter f[2] = {{LZMA_FILTER_LZMA1EXT, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
      return lzma_chain(std::move(in), out_size, f);
    }
    case METHOD_LZMA2: {
      if (p.size() != 1 || p[0] > 40) return plimbar::unexpected(corrupt("bad LZMA2 properties"));
      lzma_options_lzma opt{};
      std::uint32_t bits = p[0];
      // The byte stands for 2 or 3 times a power of two: 0 gives 2 << 11 = 4096, 1 gives 3 << 11 =
      // 6144 and 24 gives 2 << 23 = 16 MiB. 40 is a special case because 2 << 31 does not fit in
      // 32 bits.
      opt.dict_size = bits == 40 ? UINT32_MAX : (2u | (bits & 1u)) << (bits / 2 + 11);
      opt.dict_size = clamp_dict(opt.dict_size, out_size);
      opt.lc = 0;
      opt.lp = 0;
      opt.pb = 0;
      lzma_filter f[2] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
      return lzma_chain(std::move(in), out_size, f);
    }
    case METHOD_DELTA:
    case METHOD_X86:
    case METHOD_PPC:
    case METHOD_IA64:
    case METHOD_ARM:
    case METHOD_ARMT:
    case METHOD_SPARC:
    case METHOD_ARM64: {
      lzma_options_delta delta{};
      lzma_filter f[3];
      if (coder.method == METHOD_DELTA) {
        if (p.size() != 1) return plimbar::unexpected(corrupt("bad Delta properties"));
        delta.type = LZMA_DELTA_TYPE_BYTE;
        // The property stores the distance minus one, so 0 means 1 and 255 means 256.
        delta.dist = p[0] + 1u;
        f[0] = {LZMA_FILTER_DELTA, &delta};
      } else {
        if (!p.empty()) return plimbar::unexpected(unsupported_method(coder.method));
        f[0] = {branch_filter(coder.method), nullptr};
      }
      lzma_options_lzma store{};
      store.dict_size = 1u << 16;
      f[1] = {LZMA_FILTER_LZMA2, &store};
      f[2] = {LZMA_VLI_UNKNOWN, nullptr};
      // Decoding runs from the end of the array to its start: the LZMA2 stage unwraps the stored
      // chunks, then f[0] undoes the filter.
      return lzma_chain(std::make_unique<StoredLzma2Framer>(std::move(in)), out_size, f);
    }
    case METHOD_BZIP2:
      return StreamPtr(std::make_unique<Bzip2Stream>(std::move(in), out_size));
    case METHOD_DEFLATE: {
      auto s = std::make_unique<DeflateStream>(std::move(in), out_size);
      if (auto r = s->init(); !r) return plimbar::unexpected(r.error());
      return StreamPtr(std::move(s));
    }
    case METHOD_PPMD:
      return make_ppmd_stream(coder, std::move(in), out_size);
    case METHOD_AES:
      return make_aes_stream(coder, std::move(in), out_size, password);
    default:
      return plimbar::unexpected(unsupported_method(coder.method));
  }
}

}  // namespace sevenz::detail
