// JPEG 2000 pictures inside icon families, through OpenJPEG.
#include <fmt/format.h>
#include <openjpeg.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "icon_set.hpp"

namespace iconlens {

namespace {

// A read cursor over the compressed bytes, which it does not own. The three callbacks below share
// it and keep `pos` between 0 and the data size.
struct Source {
  image_codecs::Bytes data;
  std::size_t pos = 0;
};

// OpenJPEG expects -1, not 0, at the end of the data. Before the end a short count is fine: with
// 10 bytes left and n = 64, it copies 10.
OPJ_SIZE_T stream_read(void* out, OPJ_SIZE_T n, void* user) {
  auto* s = static_cast<Source*>(user);
  if (s->pos >= s->data.size()) return static_cast<OPJ_SIZE_T>(-1);
  const std::size_t k = std::min<std::size_t>(n, s->data.size() - s->pos);
  std::memcpy(out, s->data.data() + s->pos, k);
  s->pos += k;
  return k;
}
OPJ_OFF_T stream_skip(OPJ_OFF_T n, void* user) {
  auto* s = static_cast<Source*>(user);
  // Limits the move to the data in both directions: at position 10 of 100, a skip of 200 moves 90
  // and a skip of -20 moves -10.
  const auto k = std::clamp<OPJ_OFF_T>(n, -static_cast<OPJ_OFF_T>(s->pos),
                                       static_cast<OPJ_OFF_T>(s->data.size() - s->pos));
  s->pos = static_cast<std::size_t>(static_cast<OPJ_OFF_T>(s->pos) + k);
  return k;
}
OPJ_BOOL stream_seek(OPJ_OFF_T at, void* user) {
  auto* s = static_cast<Source*>(user);
  // A position equal to the size is accepted; the next read then reports the end.
  if (at < 0 || static_cast<std::uint64_t>(at) > s->data.size()) return OPJ_FALSE;
  s->pos = static_cast<std::size_t>(at);
  return OPJ_TRUE;
}

void on_error(const char* msg, void* user) {
  auto* text = static_cast<std::string*>(user);
  // Keeps the first message and ignores later ones. Trailing newlines and spaces go, because the
  // text ends up inside a one-line error reply.
  if (text->empty() && msg) {
    *text = msg;
    while (!text->empty() && (text->back() == '\n' || text->back() == ' '))
      text->pop_back();
  }
}
void on_quiet(const char*, void*) {}

}  // namespace

// Checks the header against the icon's size, decodes, then scales the components to 8-bit RGBA.
image_codecs::Result<image_codecs::Image> decode_jpeg2000(image_codecs::Bytes data,
                                                          image_codecs::Size expected) {
  auto fail = [](std::string t) { return plimbar::unexpected(std::move(t)); };
  // Declared before the codec, which holds a pointer to it, so it is destroyed after the codec.
  std::string error;
  std::unique_ptr<opj_codec_t, void (*)(opj_codec_t*)> codec(opj_create_decompress(OPJ_CODEC_JP2),
                                                             opj_destroy_codec);
  if (!codec) return fail("cannot create the JPEG 2000 decoder");
  opj_set_error_handler(codec.get(), on_error, &error);
  opj_set_warning_handler(codec.get(), on_quiet, nullptr);
  opj_set_info_handler(codec.get(), on_quiet, nullptr);
  opj_dparameters_t params;
  opj_set_default_decoder_parameters(&params);
  if (!opj_setup_decoder(codec.get(), &params)) return fail("cannot set up the JPEG 2000 decoder");
  // Declared before the stream, so it outlives the callbacks that use it.
  Source src{data};
  std::unique_ptr<opj_stream_t, void (*)(opj_stream_t*)> stream(
      opj_stream_create(64 * 1024, OPJ_TRUE), opj_stream_destroy);
  // The null argument is the free function: `src` is a local and must not be released by the
  // stream.
  opj_stream_set_user_data(stream.get(), &src, nullptr);
  // The callbacks cannot tell OpenJPEG how much data there is, so the total is given here.
  opj_stream_set_user_data_length(stream.get(), data.size());
  opj_stream_set_read_function(stream.get(), stream_read);
  opj_stream_set_skip_function(stream.get(), stream_skip);
  opj_stream_set_seek_function(stream.get(), stream_seek);
  opj_image_t* raw = nullptr;
  if (!opj_read_header(stream.get(), codec.get(), &raw))
    return fail(error.empty() ? "invalid JPEG 2000 header" : error);
  // Takes ownership at once, so the error returns below free the image.
  std::unique_ptr<opj_image_t, void (*)(opj_image_t*)> image(raw, opj_image_destroy);
  // The image area may start at an offset, so its size is the difference of the corners, not x1
  // and y1 themselves.
  const std::uint64_t w = image->x1 - image->x0, h = image->y1 - image->y0;
  // The declared size must be the icon's before anything is decoded.
  if (w != expected.width || h != expected.height)
    return fail(fmt::format("decoded JPEG 2000 has wrong dimensions ({}x{} instead of {}x{})", w, h,
                            expected.width, expected.height));
  if (image->color_space == OPJ_CLRSPC_CMYK)
    return fail("jpeg2000 images with CMYK color space not supported");
  if (image->icc_profile_buf && image->icc_profile_len)
    return fail("jpeg2000 images with ICC profile not supported");
  // One component is grey, two are grey and alpha, three are RGB and four are RGBA, as the packing
  // loop below treats them.
  const unsigned n = image->numcomps;
  if (n < 1 || n > 4)
    return fail(
        fmt::format("jpeg2000 images with Unknown ({}-channel) color space not supported", n));
  if (!opj_decode(codec.get(), stream.get(), image.get()) ||
      !opj_end_decompress(codec.get(), stream.get()))
    return fail(error.empty() ? "cannot decode the JPEG 2000 data" : error);
  for (unsigned c = 0; c < n; ++c) {
    const auto& comp = image->comps[c];
    // The loop below uses one index for every component, so each must be exactly w x h. A
    // precision of 0 would make `max` 0 and the scaling divide by zero.
    if (!comp.data || comp.w != w || comp.h != h || comp.prec < 1 || comp.prec > 31)
      return fail("JPEG 2000 components of different sizes are not supported");
  }
  auto img =
      image_codecs::make_image(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), 4, 32);
  if (!img) return img;
  const std::size_t count = static_cast<std::size_t>(w * h);
  // Scales one sample to 0..255 with rounding. A 5-bit 16 gives (16 * 255 + 15) / 31 = 132. Signed
  // samples are first shifted up by half the range, so an 8-bit -128 becomes 0.
  auto sample = [&](unsigned c, std::size_t i) {
    const auto& comp = image->comps[c];
    std::int64_t v = comp.data[i];
    if (comp.sgnd) v += std::int64_t{1} << (comp.prec - 1);
    const std::int64_t max = (std::int64_t{1} << comp.prec) - 1;
    v = std::clamp<std::int64_t>(v, 0, max);
    return static_cast<std::uint8_t>((v * 255 + max / 2) / max);
  };
  for (std::size_t i = 0; i < count; ++i) {
    std::uint8_t* o = img->rgba.data() + i * 4;
    // With one or three components the alpha byte is not written and keeps the value make_image
    // gave it.
    if (n <= 2) {
      o[0] = o[1] = o[2] = sample(0, i);
      if (n == 2) o[3] = sample(1, i);
    } else {
      o[0] = sample(0, i), o[1] = sample(1, i), o[2] = sample(2, i);
      if (n == 4) o[3] = sample(3, i);
    }
  }
  return img;
}

}  // namespace iconlens
