// The BCJ2 x86 branch converter: four inputs (main bytes, call targets, jump targets and a
// range-coded stream of flags) into one output.
#include <cstring>

#include "streams.hpp"

namespace sevenz::detail {

namespace {

// Rebuilds x86 code from four streams: plain bytes come from the main one, and the operands of
// calls and jumps come from two others as absolute big-endian targets. read() copies a main byte,
// and where that byte could belong to a branch it decodes one range-coded flag; a set flag makes
// it turn the next four-byte target back into a relative displacement. Those bytes wait in
// pending_, so a branch may straddle two read() calls.
class Bcj2Stream final : public Stream {
 public:
  Bcj2Stream(std::vector<StreamPtr> in, std::uint64_t out_size)
      : main_(std::move(in[0])),
        call_(std::move(in[1]), 1 << 14),
        jump_(std::move(in[2]), 1 << 14),
        rc_(std::move(in[3]), 1 << 14),
        left_(out_size) {
    for (auto& p : probs_)
      p = 1024;
  }

  Result<std::size_t> read(std::uint8_t* buf, std::size_t len) override {
    // The range decoder is primed on first use with five bytes. code_ holds 32 bits, so the first
    // byte is shifted out and the last four remain.
    if (!started_) {
      started_ = true;
      for (int i = 0; i < 5; ++i) {
        auto b = next(rc_);
        if (!b) return plimbar::unexpected(b.error());
        code_ = (code_ << 8) | *b;
      }
    }
    std::size_t done = 0;
    while (done < len) {
      if (pending_pos_ < pending_len_) {
        buf[done++] = pending_[pending_pos_++];
        continue;
      }
      if (left_ == 0) break;
      if (main_.available() == 0) {
        auto more = main_.fill();
        if (!more) return plimbar::unexpected(more.error());
        if (!*more) return plimbar::unexpected(data_error("unexpected end of data"));
      }
      std::uint8_t b = *main_.data();
      main_.consume(1);
      buf[done++] = b;
      --left_;
      ++pos_;
      bool is_jump = (b & 0xFE) == 0xE8 || (prev_ == 0x0F && (b & 0xF0) == 0x80);
      if (!is_jump || left_ == 0) {
        prev_ = b;
        continue;
      }
      // E8 picks its probability by the preceding byte (slots 0 to 255), E9 uses slot 256 and the
      // 0F 8x jumps share slot 257, so prev_ must still hold the byte before b here.
      std::uint16_t& prob = b == 0xE8 ? probs_[prev_] : b == 0xE9 ? probs_[256] : probs_[257];
      auto bit = decode_bit(prob);
      if (!bit) return plimbar::unexpected(bit.error());
      if (!*bit) {
        prev_ = b;
        continue;
      }
      InputBuffer& src_in = b == 0xE8 ? call_ : jump_;
      std::uint32_t src = 0;
      for (int i = 0; i < 4; ++i) {
        auto c = next(src_in);
        if (!c) return plimbar::unexpected(c.error());
        src = (src << 8) | *c;
      }
      // The displacement counts from the end of the instruction, and pos_ already includes the
      // opcode: with pos_ = 101 and target 205 it is 205 - 105 = 100. Unsigned wraparound yields
      // backward branches.
      std::uint32_t dest = src - static_cast<std::uint32_t>(pos_ + 4);
      pending_len_ = static_cast<std::size_t>(std::min<std::uint64_t>(4, left_));
      for (int i = 0; i < 4; ++i)
        pending_[i] = static_cast<std::uint8_t>(dest >> (8 * i));
      pending_pos_ = 0;
      left_ -= pending_len_;
      pos_ += 4;
      prev_ = static_cast<std::uint8_t>(dest >> 24);
    }
    return done;
  }

 private:
  static Result<std::uint8_t> next(InputBuffer& in) {
    if (in.available() == 0) {
      auto more = in.fill();
      if (!more) return plimbar::unexpected(more.error());
      if (!*more) return plimbar::unexpected(data_error("unexpected end of data"));
    }
    std::uint8_t b = *in.data();
    in.consume(1);
    return b;
  }

  Result<bool> decode_bit(std::uint16_t& prob) {
    // prob is the chance of a 0 bit in 2048ths. At the start value 1024 the bound is about half
    // the range, and a 0 bit raises prob by (2048 - 1024) >> 5 = 32 to 1056.
    std::uint32_t bound = (range_ >> 11) * prob;
    bool bit;
    if (code_ < bound) {
      range_ = bound;
      prob = static_cast<std::uint16_t>(prob + ((2048 - prob) >> 5));
      bit = false;
    } else {
      range_ -= bound;
      code_ -= bound;
      prob = static_cast<std::uint16_t>(prob - (prob >> 5));
      bit = true;
    }
    if (range_ < (1u << 24)) {
      auto b = next(rc_);
      if (!b) return plimbar::unexpected(b.error());
      range_ <<= 8;
      code_ = (code_ << 8) | *b;
    }
    return bit;
  }

  InputBuffer main_, call_, jump_, rc_;
  std::uint64_t left_;
  std::uint64_t pos_ = 0;
  std::uint16_t probs_[258];
  std::uint32_t range_ = 0xFFFFFFFF, code_ = 0;
  std::uint8_t prev_ = 0;
  std::uint8_t pending_[4]{};
  std::size_t pending_len_ = 0, pending_pos_ = 0;
  bool started_ = false;
};

}  // namespace

Result<StreamPtr> make_bcj2_stream(std::vector<StreamPtr> inputs, std::uint64_t out_size) {
  return StreamPtr(std::make_unique<Bcj2Stream>(std::move(inputs), out_size));
}

}  // namespace sevenz::detail
