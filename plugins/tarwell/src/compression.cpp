/*
 * Picks a compression from a path's suffix and wraps a byte source or sink in the matching codec.
 * Each decoder pulls: read() points the library at the caller's buffer, feeds it from an
 * InputBuffer and goes round until some bytes come out, so 0 for a non-empty buffer means the end
 * of the data. The encoders push: write() hands input to the library and passes its output to the
 * sink below, but may leave data inside the library until finish() drains it, so an archive is
 * complete only after finish(). Setting up a codec can fail, which make_decoder and make_encoder
 * check before they hand one out.
 */
#include "compression.hpp"

#include <bzlib.h>
#include <lzma.h>
#include <sched.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace tarwell {

namespace {

// Folds only the text, so the suffix has to be given in lower case: "A.TGZ" matches ".tgz", while
// a suffix of ".TGZ" would match nothing. Bytes outside A to Z are compared as they are.
bool ends_with_folded(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  auto tail = text.substr(text.size() - suffix.size());
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    char c = tail[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

constexpr std::size_t INPUT_BUFFER = 32 * 1024;
const Error TRUNCATED = "unexpected end of compressed data";

// Input side shared by the decoders: a buffer refilled from the archive.
class InputBuffer {
 public:
  InputBuffer(std::unique_ptr<ByteSource> source, std::size_t size)
      : source_(std::move(source)), data_(size) {}

  // Bytes not yet consumed.
  std::span<std::uint8_t> pending() { return std::span(data_).subspan(begin_, end_ - begin_); }
  void consume(std::size_t n) { begin_ += n; }
  bool eof() const { return eof_; }

  // Makes at least `want` bytes pending unless the archive ends first.
  plimbar::expected<void, Error> fill(std::size_t want) {
    // `want` must not exceed the buffer's size: with a full buffer the read would get an empty
    // span, and a 0 coming back from it would be taken for the end of the archive. The callers
    // here ask for at most 3 bytes.
    if (end_ - begin_ >= want || eof_) return {};
    // Moves the unread tail to the front so that the next read has room behind it. With begin_ at
    // 32767 and end_ at 32768 one byte is kept and 32767 become free, so a two-byte magic that
    // straddles two reads can be compared in one piece. A span taken from pending() before this no
    // longer shows the unread bytes.
    if (begin_ > 0) {
      std::memmove(data_.data(), data_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    // A source may return less than asked for, so one read need not be enough. A read of 0 sets
    // eof_, after which the archive is not read again.
    while (end_ - begin_ < want && !eof_) {
      auto n = source_->read(std::span(data_).subspan(end_));
      if (!n) return plimbar::unexpected(n.error());
      if (*n == 0) eof_ = true;
      end_ += *n;
    }
    return {};
  }

 private:
  std::unique_ptr<ByteSource> source_;
  std::vector<std::uint8_t> data_;
  std::size_t begin_ = 0, end_ = 0;
  bool eof_ = false;
};

// True when the pending input starts with `magic`, reading more as needed.
plimbar::expected<bool, Error> next_starts_with(InputBuffer& in, std::string_view magic) {
  // Looks without consuming, so a match stays in the buffer for the decoder's next turn. Input
  // that ends before the magic is complete counts as no match, not as an error.
  if (auto r = in.fill(magic.size()); !r) return plimbar::unexpected(r.error());
  auto p = in.pending();
  return p.size() >= magic.size() && std::memcmp(p.data(), magic.data(), magic.size()) == 0;
}

// Decodes gzip members back to back as one stream. zlib's state keeps a pointer to z_, so the
// object must stay where it was built.
class GzipDecoder final : public ByteSource {
 public:
  explicit GzipDecoder(std::unique_ptr<ByteSource> in) : in_(std::move(in), INPUT_BUFFER) {
    // 15 is the largest window, and adding 16 makes zlib expect the gzip header and trailer
    // instead of its own, so the checksum and length at the end of a member are verified too.
    ok_ = inflateInit2(&z_, 15 + 16) == Z_OK;
  }
  ~GzipDecoder() override {
    if (ok_) inflateEnd(&z_);
  }
  bool ok() const { return ok_; }

  plimbar::expected<std::size_t, Error> read(std::span<std::uint8_t> out) override {
    if (done_ || out.empty()) return 0;
    z_.next_out = out.data();
    // avail_out is only 32 bits wide, so a larger buffer is offered in part and the caller gets a
    // short read: of 5 GiB, 4294967295 bytes are offered.
    z_.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size(), UINT32_MAX));
    std::size_t produced = 0;
    while (produced == 0 && !done_) {
      if (in_.pending().empty()) {
        if (auto r = in_.fill(1); !r) return plimbar::unexpected(r.error());
        // done_ is not set yet, so a member is still expected or unfinished. An archive that ends
        // here is cut short, and an entirely empty one counts as such.
        if (in_.pending().empty()) return plimbar::unexpected("gzip: " + TRUNCATED);
      }
      // Taken afresh on each turn, because fill() and next_starts_with() can move the unread bytes
      // within the buffer.
      auto pending = in_.pending();
      z_.next_in = pending.data();
      z_.avail_in = static_cast<uInt>(pending.size());
      uInt before_out = z_.avail_out;
      int ret = inflate(&z_, Z_NO_FLUSH);
      // zlib lowers avail_in by what it took: with 32768 bytes pending and 768 left over, 32000
      // are consumed. The rest stays pending, as it may hold the start of the next member.
      in_.consume(pending.size() - z_.avail_in);
      produced += before_out - z_.avail_out;
      if (ret == Z_STREAM_END) {
        // Another member may follow (bgzip output, or files joined with cat); anything
        // else after a member is ignored.
        auto more = next_starts_with(in_, "\x1f\x8b");
        if (!more) return plimbar::unexpected(more.error());
        // inflateReset leaves next_out and avail_out alone, so if this call has produced nothing
        // yet, the next member writes into the same output buffer.
        if (*more)
          inflateReset(&z_);
        else
          done_ = true;
      } else if (ret != Z_OK && ret != Z_BUF_ERROR) {
        // Z_BUF_ERROR does not get here: it only says that the call could make no progress, and
        // the loop can go on once there is more input.
        return plimbar::unexpected(fmt::format("gzip: {}", z_.msg ? z_.msg : "invalid data"));
      }
    }
    total_ += produced;
    return produced;
  }
  // Counts the decoded bytes handed out, not the place in the compressed archive.
  std::uint64_t position() const override { return total_; }

 private:
  InputBuffer in_;
  z_stream z_{};
  bool ok_ = false;
  bool done_ = false;
  std::uint64_t total_ = 0;
};

const char* bzip2_error(int ret) {
  switch (ret) {
    case BZ_DATA_ERROR:
      return "data integrity error";
    case BZ_DATA_ERROR_MAGIC:
      return "not bzip2 data";
    case BZ_MEM_ERROR:
      return "out of memory";
    default:
      return "decoder error";
  }
}

// Runs the same loop as GzipDecoder, but bzip2 has no reset call, so each further stream needs the
// library's state torn down and built anew.
class Bzip2Decoder final : public ByteSource {
 public:
  explicit Bzip2Decoder(std::unique_ptr<ByteSource> in) : in_(std::move(in), INPUT_BUFFER) {
    ok_ = BZ2_bzDecompressInit(&s_, 0, 0) == BZ_OK;
  }
  ~Bzip2Decoder() override {
    if (ok_) BZ2_bzDecompressEnd(&s_);
  }
  bool ok() const { return ok_; }

  plimbar::expected<std::size_t, Error> read(std::span<std::uint8_t> out) override {
    if (done_ || out.empty()) return 0;
    s_.next_out = reinterpret_cast<char*>(out.data());
    s_.avail_out = static_cast<unsigned>(std::min<std::size_t>(out.size(), UINT32_MAX));
    std::size_t produced = 0;
    while (produced == 0 && !done_) {
      if (in_.pending().empty()) {
        if (auto r = in_.fill(1); !r) return plimbar::unexpected(r.error());
        if (in_.pending().empty()) return plimbar::unexpected("bzip2: " + TRUNCATED);
      }
      auto pending = in_.pending();
      s_.next_in = reinterpret_cast<char*>(pending.data());
      s_.avail_in = static_cast<unsigned>(pending.size());
      unsigned before_out = s_.avail_out;
      int ret = BZ2_bzDecompress(&s_);
      in_.consume(pending.size() - s_.avail_in);
      produced += before_out - s_.avail_out;
      if (ret == BZ_STREAM_END) {
        // Parallel compressors write one stream per block group: decode them all.
        auto more = next_starts_with(in_, "BZh");
        if (!more) return plimbar::unexpected(more.error());
        if (*more) {
          // Ended before s_ is cleared, which would otherwise lose the library's allocations. If
          // the new start fails, ok_ is false and the destructor does not end the state a second
          // time.
          BZ2_bzDecompressEnd(&s_);
          s_ = bz_stream{};
          ok_ = BZ2_bzDecompressInit(&s_, 0, 0) == BZ_OK;
          if (!ok_) return plimbar::unexpected(Error("bzip2: cannot restart the decoder"));
          // Clearing s_ also wiped the output pointers. Within this call they matter only when the
          // ended stream gave nothing, because the loop stops once produced is above 0; the next
          // read() sets them again.
          s_.next_out = reinterpret_cast<char*>(out.data()) + produced;
          s_.avail_out = static_cast<unsigned>(std::min<std::size_t>(out.size(), UINT32_MAX)) -
                         static_cast<unsigned>(produced);
        } else {
          done_ = true;
        }
      } else if (ret != BZ_OK) {
        return plimbar::unexpected(fmt::format("bzip2: {}", bzip2_error(ret)));
      }
    }
    total_ += produced;
    return produced;
  }
  std::uint64_t position() const override { return total_; }

 private:
  InputBuffer in_;
  bz_stream s_{};
  bool ok_ = false;
  bool done_ = false;
  std::uint64_t total_ = 0;
};

const char* lzma_error(lzma_ret ret) {
  switch (ret) {
    case LZMA_MEM_ERROR:
      return "out of memory";
    case LZMA_MEMLIMIT_ERROR:
      return "memory limit reached";
    case LZMA_FORMAT_ERROR:
      return "file format not recognized";
    case LZMA_OPTIONS_ERROR:
      return "unsupported options";
    case LZMA_DATA_ERROR:
      return "compressed data is corrupt";
    case LZMA_BUF_ERROR:
      return "unexpected end of compressed data";
    case LZMA_UNSUPPORTED_CHECK:
      return "unsupported integrity check";
    default:
      return "internal error";
  }
}

class XzDecoder final : public ByteSource {
 public:
  explicit XzDecoder(std::unique_ptr<ByteSource> in) : in_(std::move(in), INPUT_BUFFER) {
    // Concatenated streams are decoded one after another, as the xz tool does.
    init_ = lzma_stream_decoder(&s_, UINT64_MAX, LZMA_CONCATENATED);
  }
  // lzma_end accepts a stream whose set-up failed, as long as it began as LZMA_STREAM_INIT, so no
  // flag guards it.
  ~XzDecoder() override { lzma_end(&s_); }
  lzma_ret init() const { return init_; }

  plimbar::expected<std::size_t, Error> read(std::span<std::uint8_t> out) override {
    if (done_ || out.empty()) return 0;
    s_.next_out = out.data();
    s_.avail_out = out.size();
    std::size_t produced = 0;
    while (produced == 0 && !done_) {
      if (in_.pending().empty()) {
        if (auto r = in_.fill(1); !r) return plimbar::unexpected(r.error());
      }
      auto pending = in_.pending();
      s_.next_in = pending.data();
      s_.avail_in = pending.size();
      std::size_t before_out = s_.avail_out;
      // With LZMA_CONCATENATED the decoder cannot know whether another stream follows, so it
      // reports LZMA_STREAM_END only after LZMA_FINISH. That is passed once the archive has ended
      // and its last byte is consumed; eof_ stays set, so the action does not go back to LZMA_RUN.
      // A file that was cut makes no progress from there and ends in LZMA_BUF_ERROR, whose text
      // says so.
      lzma_ret ret = lzma_code(&s_, in_.eof() && pending.empty() ? LZMA_FINISH : LZMA_RUN);
      in_.consume(pending.size() - s_.avail_in);
      produced += before_out - s_.avail_out;
      if (ret == LZMA_STREAM_END)
        done_ = true;
      else if (ret != LZMA_OK)
        return plimbar::unexpected(fmt::format("xz: {}", lzma_error(ret)));
    }
    total_ += produced;
    return produced;
  }
  std::uint64_t position() const override { return total_; }

 private:
  InputBuffer in_;
  lzma_stream s_ = LZMA_STREAM_INIT;
  lzma_ret init_ = LZMA_OK;
  bool done_ = false;
  std::uint64_t total_ = 0;
};

// Takes over `ds` and frees it. The library begins the next frame by itself, so frames in a row
// need no restart here.
class ZstdDecoder final : public ByteSource {
 public:
  ZstdDecoder(std::unique_ptr<ByteSource> in, ZSTD_DStream* ds)
      : in_(std::move(in), ZSTD_DStreamInSize()), ds_(ds) {}
  ~ZstdDecoder() override { ZSTD_freeDStream(ds_); }

  plimbar::expected<std::size_t, Error> read(std::span<std::uint8_t> out) override {
    if (done_ || out.empty()) return 0;
    ZSTD_outBuffer o{out.data(), out.size(), 0};
    while (o.pos == 0 && !done_) {
      if (in_.pending().empty()) {
        if (auto r = in_.fill(1); !r) return plimbar::unexpected(r.error());
      }
      auto pending = in_.pending();
      // The archive may end only between frames. With a frame still open the library is called
      // again without input, since it can hold decoded bytes that did not fit into the last output
      // buffer.
      if (pending.empty() && frame_done_) {
        done_ = true;
        break;
      }
      ZSTD_inBuffer i{pending.data(), pending.size(), 0};
      std::size_t ret = ZSTD_decompressStream(ds_, &o, &i);
      in_.consume(i.pos);
      if (ZSTD_isError(ret))
        return plimbar::unexpected(fmt::format("zstd: {}", ZSTD_getErrorName(ret)));
      // 0 means that the frame is decoded and fully flushed. In the check below, `pending` is
      // still the span from before the call, so a turn that consumed input but gave no output goes
      // round again instead of counting as a cut file.
      frame_done_ = ret == 0;
      // No input left, nothing flushed, and the frame is not complete: the file was cut.
      if (pending.empty() && o.pos == 0 && !frame_done_)
        return plimbar::unexpected("zstd: " + TRUNCATED);
    }
    total_ += o.pos;
    return o.pos;
  }
  std::uint64_t position() const override { return total_; }

 private:
  InputBuffer in_;
  ZSTD_DStream* ds_;
  bool frame_done_ = true;  // an empty file holds no frame at all
  bool done_ = false;
  std::uint64_t total_ = 0;
};

// ---------------------------------------------------------------------------------------
// Encoders

constexpr std::size_t OUTPUT_BUFFER = 32 * 1024;

class GzipEncoder final : public ByteSink {
 public:
  GzipEncoder(ByteSink& out, int level) : out_(out), buffer_(OUTPUT_BUFFER) {
    ok_ = deflateInit2(&z_, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    if (ok_) {
      // Time 0, no name, operating system "unknown"; zlib derives the extra-flags byte from
      // the level (4 for the fastest, 2 for the best).
      header_.time = 0;
      header_.os = 255;
      // zlib stores only a pointer to header_ and reads it when a later deflate call writes the
      // header. That is why header_ is a member, and why this comes before any write().
      ok_ = deflateSetHeader(&z_, &header_) == Z_OK;
    }
  }
  ~GzipEncoder() override { deflateEnd(&z_); }
  bool ok() const { return ok_; }

  plimbar::expected<void, Error> write(std::span<const std::uint8_t> data) override {
    z_.next_in = const_cast<Bytef*>(data.data());
    z_.avail_in = static_cast<uInt>(data.size());
    return pump(Z_NO_FLUSH);
  }
  plimbar::expected<void, Error> finish() override {
    z_.next_in = nullptr;
    z_.avail_in = 0;
    if (auto r = pump(Z_FINISH); !r) return r;
    return out_.finish();
  }

 private:
  plimbar::expected<void, Error> pump(int flush) {
    for (;;) {
      z_.next_out = buffer_.data();
      z_.avail_out = static_cast<uInt>(buffer_.size());
      int ret = deflate(&z_, flush);
      // Z_BUF_ERROR is let through: it comes when a turn has nothing to do, for instance after the
      // turn before exactly filled the buffer with the last pending output.
      if (ret == Z_STREAM_ERROR) return plimbar::unexpected(Error("gzip: compressor error"));
      std::size_t n = buffer_.size() - z_.avail_out;
      if (n > 0) {
        if (auto w = out_.write(std::span(buffer_.data(), n)); !w) return w;
      }
      // A full buffer may mean that more output is waiting, so without a flush the loop ends only
      // when the input is taken and room was left. 32768 bytes out leave avail_out at 0 and run
      // deflate again; 500 bytes out leave 32268 and return. When finishing, only Z_STREAM_END
      // shows that the trailer is out.
      if (flush == Z_FINISH ? ret == Z_STREAM_END : (z_.avail_in == 0 && z_.avail_out != 0))
        return {};
    }
  }
  ByteSink& out_;
  z_stream z_{};
  gz_header header_{};
  std::vector<std::uint8_t> buffer_;
  bool ok_ = false;
};

class Bzip2Encoder final : public ByteSink {
 public:
  Bzip2Encoder(ByteSink& out, int block) : out_(out), buffer_(OUTPUT_BUFFER) {
    // The block size counts in units of 100,000 bytes, so 9 compresses up to 900,000 bytes as one
    // block.
    ok_ = BZ2_bzCompressInit(&s_, block, 0, 30) == BZ_OK;
  }
  ~Bzip2Encoder() override {
    if (ok_) BZ2_bzCompressEnd(&s_);
  }
  bool ok() const { return ok_; }

  plimbar::expected<void, Error> write(std::span<const std::uint8_t> data) override {
    s_.next_in = reinterpret_cast<char*>(const_cast<std::uint8_t*>(data.data()));
    s_.avail_in = static_cast<unsigned>(data.size());
    // The loop also keeps an empty span away from the library, which answers a BZ_RUN without
    // progress with an error. Output still held inside once the input is taken comes out in a
    // later write() or in finish().
    while (s_.avail_in > 0) {
      s_.next_out = reinterpret_cast<char*>(buffer_.data());
      s_.avail_out = static_cast<unsigned>(buffer_.size());
      if (BZ2_bzCompress(&s_, BZ_RUN) != BZ_RUN_OK)
        return plimbar::unexpected(Error("bzip2: compressor error"));
      if (auto w = flush_buffer(); !w) return w;
    }
    return {};
  }
  plimbar::expected<void, Error> finish() override {
    s_.avail_in = 0;
    for (;;) {
      s_.next_out = reinterpret_cast<char*>(buffer_.data());
      s_.avail_out = static_cast<unsigned>(buffer_.size());
      int ret = BZ2_bzCompress(&s_, BZ_FINISH);
      // BZ_FINISH_OK means that output is left for another turn. The library does not allow new
      // input between these calls, so avail_in stays 0 throughout.
      if (ret != BZ_FINISH_OK && ret != BZ_STREAM_END)
        return plimbar::unexpected(Error("bzip2: compressor error"));
      // The last bytes can arrive together with BZ_STREAM_END, so they are written before the loop
      // is left.
      if (auto w = flush_buffer(); !w) return w;
      if (ret == BZ_STREAM_END) break;
    }
    return out_.finish();
  }

 private:
  plimbar::expected<void, Error> flush_buffer() {
    std::size_t n = buffer_.size() - s_.avail_out;
    if (n == 0) return {};
    return out_.write(std::span(buffer_.data(), n));
  }
  ByteSink& out_;
  bz_stream s_{};
  std::vector<std::uint8_t> buffer_;
  bool ok_ = false;
};

class XzEncoder final : public ByteSink {
 public:
  XzEncoder(ByteSink& out, std::uint32_t preset, std::uint32_t threads)
      : out_(out), buffer_(OUTPUT_BUFFER) {
    lzma_ret ret = LZMA_PROG_ERROR;
    if (threads >= 2) {
      lzma_mt mt{};
      mt.threads = threads;
      mt.preset = preset;
      // A block size of 0 lets liblzma derive one from the preset, and a timeout of 0 makes
      // lzma_code wait for progress instead of returning early.
      mt.block_size = 0;
      mt.timeout = 0;
      mt.check = LZMA_CHECK_NONE;
      ret = lzma_stream_encoder_mt(&s_, &mt);
    }
    // Reached with LZMA_PROG_ERROR when fewer than two threads were asked for, or with the error
    // of a threaded set-up that failed. In both cases the single-threaded encoder is tried on the
    // same stream, which liblzma permits without lzma_end, and its result is what init() reports.
    if (ret != LZMA_OK) ret = lzma_easy_encoder(&s_, preset, LZMA_CHECK_CRC64);
    init_ = ret;
  }
  ~XzEncoder() override { lzma_end(&s_); }
  lzma_ret init() const { return init_; }

  plimbar::expected<void, Error> write(std::span<const std::uint8_t> data) override {
    s_.next_in = data.data();
    s_.avail_in = data.size();
    while (s_.avail_in > 0) {
      if (auto r = step(LZMA_RUN); !r) return plimbar::unexpected(r.error());
    }
    return {};
  }
  plimbar::expected<void, Error> finish() override {
    s_.next_in = nullptr;
    s_.avail_in = 0;
    for (;;) {
      auto r = step(LZMA_FINISH);
      if (!r) return plimbar::unexpected(r.error());
      if (*r) break;
    }
    return out_.finish();
  }

 private:
  // One coder call; true at the end of the stream.
  plimbar::expected<bool, Error> step(lzma_action action) {
    s_.next_out = buffer_.data();
    s_.avail_out = buffer_.size();
    lzma_ret ret = lzma_code(&s_, action);
    if (ret != LZMA_OK && ret != LZMA_STREAM_END)
      return plimbar::unexpected(fmt::format("xz: {}", lzma_error(ret)));
    std::size_t n = buffer_.size() - s_.avail_out;
    if (n > 0) {
      if (auto w = out_.write(std::span(buffer_.data(), n)); !w)
        return plimbar::unexpected(w.error());
    }
    return ret == LZMA_STREAM_END;
  }
  ByteSink& out_;
  lzma_stream s_ = LZMA_STREAM_INIT;
  std::vector<std::uint8_t> buffer_;
  lzma_ret init_ = LZMA_OK;
};

// Takes over `cctx`, with its parameters already set, and frees it; `out` stays the caller's.
class ZstdEncoder final : public ByteSink {
 public:
  ZstdEncoder(ByteSink& out, ZSTD_CCtx* cctx) : out_(out), cctx_(cctx), buffer_(OUTPUT_BUFFER) {}
  ~ZstdEncoder() override { ZSTD_freeCCtx(cctx_); }

  plimbar::expected<void, Error> write(std::span<const std::uint8_t> data) override {
    ZSTD_inBuffer in{data.data(), data.size(), 0};
    // Ends when the input is consumed, not when it is written: ZSTD_e_continue may keep data
    // inside the context until a later call.
    while (in.pos < in.size) {
      auto r = step(in, ZSTD_e_continue);
      if (!r) return plimbar::unexpected(r.error());
    }
    return {};
  }
  plimbar::expected<void, Error> finish() override {
    ZSTD_inBuffer in{nullptr, 0, 0};
    for (;;) {
      auto r = step(in, ZSTD_e_end);
      if (!r) return plimbar::unexpected(r.error());
      // With ZSTD_e_end the result is the number of bytes still to be flushed, so anything above 0
      // asks for another turn with an emptied buffer. Stopping sooner would cut off the end of the
      // frame.
      if (*r == 0) break;
    }
    return out_.finish();
  }

 private:
  plimbar::expected<std::size_t, Error> step(ZSTD_inBuffer& in, ZSTD_EndDirective mode) {
    ZSTD_outBuffer o{buffer_.data(), buffer_.size(), 0};
    std::size_t ret = ZSTD_compressStream2(cctx_, &o, &in, mode);
    if (ZSTD_isError(ret))
      return plimbar::unexpected(fmt::format("zstd: {}", ZSTD_getErrorName(ret)));
    if (o.pos > 0) {
      if (auto w = out_.write(std::span(buffer_.data(), o.pos)); !w)
        return plimbar::unexpected(w.error());
    }
    return ret;
  }
  ByteSink& out_;
  ZSTD_CCtx* cctx_;
  std::vector<std::uint8_t> buffer_;
};

std::unique_ptr<ByteSource> buffered(std::unique_ptr<ByteSource> decoder) {
  return std::make_unique<BufferedSource>(std::move(decoder));
}

}  // namespace

// The ".tar" part is required except in ".tgz": "notes.gz" gives None. No path can match two of
// the suffixes, so the order of the tests does not matter.
Compression compression_from_name(std::string_view path) {
  if (ends_with_folded(path, ".tar.gz") || ends_with_folded(path, ".tgz")) return Compression::Gzip;
  if (ends_with_folded(path, ".tar.bz2")) return Compression::Bzip2;
  if (ends_with_folded(path, ".tar.xz")) return Compression::Xz;
  if (ends_with_folded(path, ".tar.zst")) return Compression::Zstd;
  return Compression::None;
}

// Takes over `archive`; for None the same object is handed back. The constructors cannot return an
// error, so ok() or init() is asked before a decoder is given out, and on failure the archive
// source is destroyed as well.
plimbar::expected<std::unique_ptr<ByteSource>, Error> make_decoder(
    Compression compression, std::unique_ptr<ByteSource> archive) {
  switch (compression) {
    case Compression::None:
      return archive;
    case Compression::Gzip: {
      auto d = std::make_unique<GzipDecoder>(std::move(archive));
      if (!d->ok()) return plimbar::unexpected(Error("gzip: could not allocate a decoder"));
      return buffered(std::move(d));
    }
    case Compression::Bzip2: {
      auto d = std::make_unique<Bzip2Decoder>(std::move(archive));
      if (!d->ok()) return plimbar::unexpected(Error("bzip2: could not allocate a decoder"));
      return buffered(std::move(d));
    }
    case Compression::Xz: {
      auto d = std::make_unique<XzDecoder>(std::move(archive));
      if (d->init() != LZMA_OK)
        return plimbar::unexpected(fmt::format("xz: {}", lzma_error(d->init())));
      return std::unique_ptr<ByteSource>(std::move(d));
    }
    case Compression::Zstd: {
      ZSTD_DStream* ds = ZSTD_createDStream();
      if (ds == nullptr)
        return plimbar::unexpected(Error("zstd could not allocate a decompression context"));
      return buffered(std::make_unique<ZstdDecoder>(std::move(archive), ds));
    }
  }
  return plimbar::unexpected(Error("unknown compression"));
}

// The values fill EncoderLevel by position: gzip, bzip2 block, xz preset, zstd, xz threads.
// Reordering its fields would mix them up without a compile error. An index of 3 or more gives the
// same settings as 1.
EncoderLevel encoder_level(std::uint32_t level_index) {
  switch (level_index) {
    case 0:
      return {1, 1, 1, 1, 8};
    case 2:
      return {9, 9, 9, 19, 2};
    default:
      return {6, 6, 6, 9, 8};
  }
}

unsigned available_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Reads the affinity mask, so a process pinned to 4 of 64 processors gets 4. The call fails when
  // the kernel's mask does not fit into cpu_set_t, and the answer is then 1.
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

// The returned sink keeps a reference to `out`, which therefore has to outlive it.
plimbar::expected<std::unique_ptr<ByteSink>, Error> make_encoder(Compression compression,
                                                                 std::uint32_t level_index,
                                                                 ByteSink& out) {
  const EncoderLevel level = encoder_level(level_index);
  switch (compression) {
    case Compression::None:
      break;
    case Compression::Gzip: {
      auto e = std::make_unique<GzipEncoder>(out, level.gzip);
      if (!e->ok()) return plimbar::unexpected(Error("gzip: could not allocate a compressor"));
      return std::unique_ptr<ByteSink>(std::move(e));
    }
    case Compression::Bzip2: {
      auto e = std::make_unique<Bzip2Encoder>(out, level.bzip2_block);
      if (!e->ok()) return plimbar::unexpected(Error("bzip2: could not allocate a compressor"));
      return std::unique_ptr<ByteSink>(std::move(e));
    }
    case Compression::Xz: {
      // On 16 processors, index 2 gives min(16, 2) = 2 threads and index 0 or 1 gives 8. On one
      // processor the result is 1, which makes XzEncoder choose the single-threaded encoder.
      unsigned threads = std::min(available_processors(), level.xz_max_threads);
      auto e = std::make_unique<XzEncoder>(out, level.xz_preset, threads);
      if (e->init() != LZMA_OK)
        return plimbar::unexpected(fmt::format("xz: {}", lzma_error(e->init())));
      return std::unique_ptr<ByteSink>(std::move(e));
    }
    case Compression::Zstd: {
      ZSTD_CCtx* cctx = ZSTD_createCCtx();
      if (cctx == nullptr)
        return plimbar::unexpected(Error("zstd could not allocate a compression context"));
      // Set before the context goes to ZstdEncoder, so that the frame is written with these
      // settings from its first byte.
      ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level.zstd);
      // Worker threads are an optimisation: a library built without them refuses the count.
      (void)ZSTD_CCtx_setParameter(cctx, ZSTD_c_nbWorkers,
                                   static_cast<int>(available_processors()));
      ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 0);
      return std::unique_ptr<ByteSink>(std::make_unique<ZstdEncoder>(out, cctx));
    }
  }
  // Uncompressed: the TAR writer writes straight into `out`.
  struct PassThrough final : ByteSink {
    // Gives None the same interface as the compressing sinks: finish() still reaches `out`, only
    // without a trailer before it.
    explicit PassThrough(ByteSink& o) : out(o) {}
    plimbar::expected<void, Error> write(std::span<const std::uint8_t> d) override {
      return out.write(d);
    }
    plimbar::expected<void, Error> finish() override { return out.finish(); }
    ByteSink& out;
  };
  return std::unique_ptr<ByteSink>(std::make_unique<PassThrough>(out));
}

}  // namespace tarwell
