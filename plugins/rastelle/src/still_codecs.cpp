/*
 * Turns the bytes of one picture into an Image by handing them to the library for its format, with
 * a separate decoder function for each. A decoder typically reads the declared size, weighs it
 * against the allocation limit, lets the library produce pixels and brings them to four bytes
 * each, while channels and bits go on describing the file. Failures leave as text in the Result:
 * libjpeg's long jumps and OpenEXR's exceptions both end inside the decoder that met them. The two
 * linear-light formats share one sRGB table, and HDR and TGA share the stb header check. TIFF
 * errors pass through a thread-local string that each call resets first.
 */
#include "still_codecs.hpp"

// clang-format off
#include <cstdio>
#include <jpeglib.h>
#include <jerror.h>
// clang-format on
#include <Imath/half.h>
#include <OpenEXR/ImfArray.h>
#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfIO.h>
#include <OpenEXR/ImfRgbaFile.h>
#include <fmt/format.h>
#include <stb/stb_image.h>
#include <tiffio.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <memory>

#define QOI_NO_STDIO
#include <qoi.h>

namespace rastelle {

using image_codecs::check_allocation;
using image_codecs::make_image;
using image_codecs::Size;

namespace {

// Gives only the error half of a Result, so the same call serves functions returning a Size and
// those returning an Image.
plimbar::unexpected<std::string> fail(std::string text) {
  return plimbar::unexpected(std::move(text));
}

// Alpha and other straight samples in 0 … 1.
std::uint8_t float_to8(float v) {
  // Written as a negation so that NaN also ends here; converting NaN to an integer would be
  // undefined. Above it, 0.5 gives 127.5 + 0.5 = 128.
  if (!(v > 0)) return 0;
  if (v >= 1) return 255;
  return static_cast<std::uint8_t>(v * 255.0f + 0.5f);
}

// Linear light (OpenEXR, Radiance) to the sRGB values a screen shows, through a table of
// 65,536 steps between 0 and 1.
std::uint8_t linear_to8(float v) {
  // Built once, on the first call; the language makes that initialisation thread-safe, and later
  // calls only read the table.
  static const auto table = [] {
    std::vector<std::uint8_t> t(65536);
    for (std::size_t i = 0; i < t.size(); ++i) {
      const double l = static_cast<double>(i) / 65535.0;
      const double s = l <= 0.0031308 ? 12.92 * l : 1.055 * std::pow(l, 1.0 / 2.4) - 0.055;
      t[i] = static_cast<std::uint8_t>(std::clamp(s * 255.0 + 0.5, 0.0, 255.0));
    }
    return t;
  }();
  if (!(v > 0)) return 0;
  if (v >= 1) return 255;
  // Since v is below 1 here, the rounded index stays at or under 65535, the last entry. For
  // example 0.5 picks entry 32768, which holds 188.
  return table[static_cast<std::size_t>(v * 65535.0f + 0.5f)];
}

// ---- JPEG

struct JpegError {
  // Must stay the first member: libjpeg only knows the address of mgr, and jpeg_exit casts that
  // address back to the whole JpegError.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// Takes the place of libjpeg's default handler, which would end the process. It must not return,
// because libjpeg does not expect to go on after a fatal error.
void jpeg_exit(j_common_ptr cinfo) {
  auto* e = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, e->message);
  // Lands in the setjmp branch of the function that owns cinfo, which must still be running. No
  // destructors run on the way, so nothing in between may own memory.
  std::longjmp(e->jump, 1);
}

// For reading the header alone, where warnings and trace messages neither matter nor should reach
// stderr.
void jpeg_quiet(j_common_ptr, int) {}

// Warnings pass, except that the data ends early: a cut file is an error, not a grey picture.
void jpeg_warning(j_common_ptr cinfo, int level) {
  // Negative levels are warnings, the others trace output. The in-memory source raises this code
  // when it runs out of bytes, and jpeg_exit formats its text from the same msg_code.
  if (level < 0 && cinfo->err->msg_code == JWRN_JPEG_EOF) jpeg_exit(cinfo);
}

}  // namespace

// Stops after the header and never starts decompression, so no pixel buffer is needed.
Result<Size> jpeg_size(Bytes data) {
  jpeg_decompress_struct cinfo;
  JpegError err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_exit;
  err.mgr.emit_message = jpeg_quiet;
  // Set before the decompressor is created, because creating it can already report an error
  // through jpeg_exit.
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return fail(err.message);
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, data.data(), static_cast<unsigned long>(data.size()));
  // TRUE makes a stream that holds only tables, without a picture, an error.
  jpeg_read_header(&cinfo, TRUE);
  const Size s{cinfo.image_width, cinfo.image_height};
  jpeg_destroy_decompress(&cinfo);
  return s;
}

// The order is fixed by libjpeg: header, then output colour and scale, then the output size, and
// only then decompression. Rows are decoded straight into the result.
Result<Image> decode_jpeg(Bytes data, Size at_least) {
  jpeg_decompress_struct cinfo;
  JpegError err;
  // Locals changed after setjmp have no dependable value after the jump. This pointer is set
  // before it and never reassigned, so the error branch can delete it.
  Image* out = new Image;  // survives the longjmp
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_exit;
  err.mgr.emit_message = jpeg_warning;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    delete out;
    return fail(err.message);
  }
  jpeg_create_decompress(&cinfo);
  // Whole-picture buffers of progressive files count against the limit too.
  cinfo.mem->max_memory_to_use = static_cast<long>(image_codecs::ALLOCATION_LIMIT);
  jpeg_mem_src(&cinfo, data.data(), static_cast<unsigned long>(data.size()));
  jpeg_read_header(&cinfo, TRUE);
  // libjpeg turns YCCK into CMYK but neither of them into RGB, so both are fetched as CMYK and
  // converted row by row below.
  const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  // Describes the file, not the buffer: CMYK counts as 3 channels, and grey as 1, though each
  // pixel takes four bytes.
  out->channels = cinfo.num_components == 1 ? 1 : 3;
  out->bits = static_cast<std::uint8_t>(out->channels * 8);
  cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  // The smallest scale M/8 that keeps both sides at least the target's.
  unsigned m = 8;
  // Rounds up as libjpeg does. For 4000 × 3000 and a target of 3265 × 2449, k = 6 gives a width of
  // only 3000, while k = 7 gives 3500 × 2625 and is taken. If no k fits, the full size stays.
  for (unsigned k = 1; k < 8; ++k) {
    const std::uint64_t sw = (static_cast<std::uint64_t>(cinfo.image_width) * k + 7) / 8;
    const std::uint64_t sh = (static_cast<std::uint64_t>(cinfo.image_height) * k + 7) / 8;
    if (sw >= at_least.width && sh >= at_least.height) {
      m = k;
      break;
    }
  }
  cinfo.scale_num = m;
  cinfo.scale_denom = 8;
  if (m < 8) {
    // The picture is resampled afterwards anyway: the quicker integer transform and plain
    // chroma upsampling cost nothing visible there.
    cinfo.dct_method = JDCT_IFAST;
    cinfo.do_fancy_upsampling = FALSE;
  }
  // Fills output_width and output_height from the scale set above, so the limit is tested on the
  // reduced size before decompression starts.
  jpeg_calc_output_dimensions(&cinfo);
  const std::uint32_t w = cinfo.output_width, h = cinfo.output_height;
  // The text is copied out and its string gone before the jump, which runs no destructor.
  bool too_large = false;
  if (auto e = check_allocation(w, h, 4)) {
    std::snprintf(err.message, sizeof err.message, "%s", e->c_str());
    too_large = true;
  }
  if (too_large) std::longjmp(err.jump, 1);
  jpeg_start_decompress(&cinfo);
  out->width = w;
  out->height = h;
  out->rgba.resize(static_cast<std::size_t>(w) * h * 4);
  // Files with the Adobe marker store CMYK inverted, with 255 meaning no ink, and libjpeg hands
  // the samples over unchanged.
  const bool inverted = cmyk && cinfo.saw_Adobe_marker;
  // jpeg_read_scanlines advances output_scanline, so the row address has to be taken before the
  // call.
  while (cinfo.output_scanline < h) {
    std::uint8_t* row = out->rgba.data() + static_cast<std::size_t>(cinfo.output_scanline) * w * 4;
    JSAMPROW rows[1] = {row};
    jpeg_read_scanlines(&cinfo, rows, 1);
    if (cmyk) {
      for (std::uint32_t x = 0; x < w; ++x) {
        std::uint8_t* p = row + x * 4;
        unsigned c = p[0], mm = p[1], y = p[2], k = p[3];
        // Brings both kinds to the inverted form, where each sample tells how much light is left
        // and a plain product gives RGB.
        if (!inverted) c = 255 - c, mm = 255 - mm, y = 255 - y, k = 255 - k;
        // Adding 127 rounds the division to nearest. Plain samples c = 55 and k = 127 become 200
        // and 128, and (25600 + 127) / 255 gives 100.
        p[0] = static_cast<std::uint8_t>((c * k + 127) / 255);
        p[1] = static_cast<std::uint8_t>((mm * k + 127) / 255);
        p[2] = static_cast<std::uint8_t>((y * k + 127) / 255);
        // The row is converted in place, so the slot that held black becomes the opaque alpha.
        p[3] = 255;
      }
    }
  }
  // Reads on to the end marker, so data cut after the last row can still jump to the error branch;
  // out must stay alive until this has returned.
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  Image result = std::move(*out);
  delete out;
  return result;
}

// ---- WebP

Result<Image> decode_webp(Bytes data) {
  // Animated files go through the demuxer and the animation decoder, which places the first frame
  // on the canvas; still ones are decoded directly.
  WebPBitstreamFeatures f;
  if (WebPGetFeatures(data.data(), data.size(), &f) != VP8_STATUS_OK)
    return fail("invalid WebP header");
  const WebPData wd{data.data(), data.size()};
  if (f.has_animation) {
    // Opened only to learn the canvas size, so that it can be checked before the animation decoder
    // allocates its canvases.
    std::unique_ptr<WebPDemuxer, void (*)(WebPDemuxer*)> demux(WebPDemux(&wd), WebPDemuxDelete);
    if (!demux) return fail("invalid animated WebP");
    const std::uint32_t w = WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_WIDTH);
    const std::uint32_t h = WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_HEIGHT);
    // The decoder keeps two canvases.
    if (auto e = check_allocation(w, h, 8)) return fail(*e);
    WebPAnimDecoderOptions opts;
    WebPAnimDecoderOptionsInit(&opts);
    opts.color_mode = MODE_RGBA;
    opts.use_threads = 0;
    std::unique_ptr<WebPAnimDecoder, void (*)(WebPAnimDecoder*)> dec(WebPAnimDecoderNew(&wd, &opts),
                                                                     WebPAnimDecoderDelete);
    if (!dec) return fail("cannot decode the animated WebP");
    // GetNext points this at a canvas owned by the decoder, so the pixels are copied out before
    // dec is destroyed.
    std::uint8_t* buf = nullptr;
    int timestamp = 0;
    if (!WebPAnimDecoderGetNext(dec.get(), &buf, &timestamp) || !buf)
      return fail("cannot decode the first WebP frame");
    auto img = make_image(w, h, 4, 32);
    if (!img) return img;
    std::memcpy(img->rgba.data(), buf, img->rgba.size());
    return img;
  }
  const auto w = static_cast<std::uint32_t>(f.width), h = static_cast<std::uint32_t>(f.height);
  // The channel count only reports whether the file has alpha; MODE_RGBA writes four bytes per
  // pixel in both cases.
  auto img = make_image(w, h, f.has_alpha ? 4 : 3, f.has_alpha ? 32 : 24);
  if (!img) return img;
  // Straight into the picture's pixels; a lossy picture's filtering runs on a second thread
  // beside the decoding.
  WebPDecoderConfig config;
  // Clears the whole configuration, so it has to come before the options are set.
  if (!WebPInitDecoderConfig(&config)) return fail("cannot decode the WebP picture");
  config.options.use_threads = 1;
  config.output.colorspace = MODE_RGBA;
  // Tells libwebp that the buffer is not its own: it writes within the given stride and size, and
  // WebPFreeDecBuffer leaves the picture's pixels alone.
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = img->rgba.data();
  config.output.u.RGBA.stride = static_cast<int>(w) * 4;
  config.output.u.RGBA.size = img->rgba.size();
  const VP8StatusCode status = WebPDecode(data.data(), data.size(), &config);
  WebPFreeDecBuffer(&config.output);
  if (status != VP8_STATUS_OK) return fail("cannot decode the WebP picture");
  return img;
}

// ---- OpenEXR

namespace {

// Shows OpenEXR the bytes as a memory-mapped file. It holds a view only, so the data must outlive
// the stream. pos_ never exceeds the data size, which keeps the subtraction in readMemoryMapped
// from wrapping.
class MemoryStream : public Imf::IStream {
 public:
  explicit MemoryStream(Bytes data) : Imf::IStream("memory"), data_(data) {}
  bool isMemoryMapped() const override { return true; }
  char* readMemoryMapped(int n) override {
    // A negative n is caught first, since as an unsigned size it would be huge. The throw ends as
    // an error text in decode_exr.
    if (n < 0 || data_.size() - pos_ < static_cast<std::size_t>(n))
      throw std::runtime_error("unexpected end of file");
    char* p = reinterpret_cast<char*>(const_cast<std::uint8_t*>(data_.data())) + pos_;
    pos_ += static_cast<std::size_t>(n);
    return p;
  }
  bool read(char c[], int n) override {
    // readMemoryMapped checks the range and moves the position, and throws before anything is
    // copied.
    std::memcpy(c, readMemoryMapped(n), static_cast<std::size_t>(n));
    // False means that nothing is left, not that the read failed: taking the last 4 of 10 bytes
    // succeeds and returns false.
    return pos_ < data_.size();
  }
  std::uint64_t tellg() override { return pos_; }
  void seekg(std::uint64_t pos) override {
    // A position equal to the size is allowed; only a later read of one or more bytes fails there.
    if (pos > data_.size()) throw std::runtime_error("seek past the end of file");
    pos_ = static_cast<std::size_t>(pos);
  }
  void clear() override {}

 private:
  Bytes data_;
  std::size_t pos_ = 0;
};

}  // namespace

Result<Image> decode_exr(Bytes data) {
  try {
    // Declared before the file that reads from it, so it is destroyed after it.
    MemoryStream stream(data);
    Imf::RgbaInputFile file(stream, 1);
    const Imath::Box2i dw = file.dataWindow();
    // Both corners belong to the window and may be negative: from -10 to 89 is 100 pixels. The
    // 64-bit sum cannot overflow on extreme corners.
    const std::int64_t w = static_cast<std::int64_t>(dw.max.x) - dw.min.x + 1;
    const std::int64_t h = static_cast<std::int64_t>(dw.max.y) - dw.min.y + 1;
    if (w <= 0 || h <= 0) return fail("empty data window");
    // Half-float RGBA rows (8 bytes per pixel) plus the 8-bit picture.
    if (auto e = check_allocation(static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(h), 12))
      return fail(*e);
    const bool alpha = file.header().channels().findChannel("A") != nullptr;
    auto img = make_image(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h),
                          alpha ? 4 : 3, alpha ? 128 : 96);
    if (!img) return img;
    std::vector<Imf::Rgba> px(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
    // OpenEXR addresses pixel (x, y) as base + x + y * w, so the base is shifted until the
    // window's first corner falls on px[0]. With a corner of (-10, 5) and w = 100 the shift is +10
    // - 500.
    file.setFrameBuffer(px.data() - dw.min.x - static_cast<std::ptrdiff_t>(dw.min.y) * w, 1,
                        static_cast<std::size_t>(w));
    file.readPixels(dw.min.y, dw.max.y);
    for (std::size_t i = 0; i < px.size(); ++i) {
      std::uint8_t* o = img->rgba.data() + i * 4;
      o[0] = linear_to8(px[i].r);
      o[1] = linear_to8(px[i].g);
      o[2] = linear_to8(px[i].b);
      o[3] = alpha ? float_to8(px[i].a) : 255;
    }
    return img;
  } catch (const std::exception& e) {
    // Covers the library's own exceptions, those of MemoryStream and a failed allocation alike.
    return fail(e.what());
  }
}

// ---- QOI

Result<Image> decode_qoi(Bytes data) {
  // A 14-byte header and the 8-byte end marker are the least a QOI file has; this also makes the
  // fixed header offsets below readable.
  if (data.size() < 14 + 8) return fail("QOI file is cut short");
  const std::uint32_t w = image_codecs::be32(data, 4), h = image_codecs::be32(data, 8);
  const unsigned channels = data[12];
  if (channels != 3 && channels != 4)
    return fail(fmt::format("invalid QOI channel count {}", channels));
  // Eight bytes per pixel, because the buffer from qoi_decode and the finished picture exist side
  // by side.
  if (auto e = check_allocation(w, h, 8)) return fail(*e);
  qoi_desc desc;
  // The final 4 asks for RGBA whatever the file holds, while desc.channels still reports the
  // file's own count. The buffer comes from malloc, hence std::free.
  std::unique_ptr<void, void (*)(void*)> px(
      qoi_decode(data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 0x7fffffff)),
                 &desc, 4),
      std::free);
  if (!px) return fail("invalid QOI data");
  auto img = make_image(desc.width, desc.height, static_cast<std::uint8_t>(desc.channels),
                        static_cast<std::uint8_t>(desc.channels * 8));
  if (!img) return img;
  std::memcpy(img->rgba.data(), px.get(), img->rgba.size());
  return img;
}

// ---- stb_image: Radiance HDR and TGA

namespace {

Result<Size> stb_size(Bytes data, int* comp) {
  int w = 0, h = 0;
  // Tested before the cast to int. decode_hdr and decode_tga repeat that cast and depend on having
  // called this first.
  if (data.size() > 0x7fffffff ||
      !stbi_info_from_memory(data.data(), static_cast<int>(data.size()), &w, &h, comp))
    return fail(stbi_failure_reason() ? stbi_failure_reason() : "unknown image type");
  return Size{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
}

}  // namespace

// stb gives linear floats, which take the same way to sRGB as OpenEXR's colour channels.
Result<Image> decode_hdr(Bytes data) {
  int comp = 0;
  auto size = stb_size(data, &comp);
  if (!size) return fail(size.error());
  if (auto e = check_allocation(size->width, size->height, 16 + 4)) return fail(*e);
  int w = 0, h = 0, n = 0;
  std::unique_ptr<float, void (*)(void*)> px(
      stbi_loadf_from_memory(data.data(), static_cast<int>(data.size()), &w, &h, &n, 3),
      stbi_image_free);
  if (!px) return fail(stbi_failure_reason() ? stbi_failure_reason() : "invalid HDR data");
  auto img = make_image(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), 3, 96);
  if (!img) return img;
  // The source has three floats per pixel and the target four bytes. The loop leaves the fourth
  // byte as make_image set it.
  const std::size_t count = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
  for (std::size_t i = 0; i < count; ++i)
    for (int c = 0; c < 3; ++c)
      img->rgba[i * 4 + c] = linear_to8(px.get()[i * 3 + c]);
  return img;
}

// With no signature to look for, several header fields must agree. Plain text usually fails at
// once: a second byte of 'h' is 104, far above the highest map type, 1.
bool looks_like_tga(Bytes d) {
  if (d.size() < 18) return false;
  const unsigned map_type = d[1], type = d[2], bpp = d[16];
  if (map_type > 1) return false;
  // 1, 2 and 3 are palette, true-colour and grey pictures; 9, 10 and 11 are the same with
  // run-length coding.
  if (type != 1 && type != 2 && type != 3 && type != 9 && type != 10 && type != 11) return false;
  // A colour map must be there exactly when the type is a palette one.
  if ((type == 1 || type == 9) != (map_type == 1)) return false;
  if (image_codecs::le16(d, 12) == 0 || image_codecs::le16(d, 14) == 0) return false;
  return bpp == 8 || bpp == 15 || bpp == 16 || bpp == 24 || bpp == 32;
}

Result<Image> decode_tga(Bytes data) {
  if (!looks_like_tga(data)) return fail("The image format could not be determined");
  int comp = 0;
  auto size = stb_size(data, &comp);
  if (!size) return fail(size.error());
  if (auto e = check_allocation(size->width, size->height, 8)) return fail(*e);
  int w = 0, h = 0, n = 0;
  // Asks for four channels, while n receives the file's own count: a 24-bit picture reports 3
  // channels and 24 bits.
  std::unique_ptr<stbi_uc, void (*)(void*)> px(
      stbi_load_from_memory(data.data(), static_cast<int>(data.size()), &w, &h, &n, 4),
      stbi_image_free);
  if (!px) return fail(stbi_failure_reason() ? stbi_failure_reason() : "invalid TGA data");
  auto img = make_image(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h),
                        static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n * 8));
  if (!img) return img;
  std::memcpy(img->rgba.data(), px.get(), img->rgba.size());
  return img;
}

// ---- TIFF

namespace {

// The handle given to libtiff's callbacks. pos may lie past the end after a seek; tiff_read then
// returns 0.
struct TiffSource {
  Bytes data;
  toff_t pos = 0;
};

// The error handler gets no pointer to the caller's state, so the text goes through this variable,
// one per thread.
thread_local std::string tiff_message;

void tiff_error(const char*, const char* fmt_text, va_list ap) {
  char buf[512];
  std::vsnprintf(buf, sizeof buf, fmt_text, ap);
  // A later message replaces an earlier one, so the caller sees the last.
  tiff_message = buf;
}

tsize_t tiff_read(thandle_t h, tdata_t buf, tsize_t n) {
  auto* s = static_cast<TiffSource*>(h);
  if (s->pos >= s->data.size()) return 0;
  // Near the end fewer bytes than asked are copied, and the returned count tells libtiff so.
  const std::size_t k = std::min<std::size_t>(static_cast<std::size_t>(n), s->data.size() - s->pos);
  std::memcpy(buf, s->data.data() + s->pos, k);
  s->pos += k;
  return static_cast<tsize_t>(k);
}
tsize_t tiff_write(thandle_t, tdata_t, tsize_t) {
  return -1;
}
toff_t tiff_seek(thandle_t h, toff_t off, int whence) {
  auto* s = static_cast<TiffSource*>(h);
  toff_t base = whence == SEEK_CUR ? s->pos : whence == SEEK_END ? s->data.size() : 0;
  s->pos = base + off;
  return s->pos;
}
int tiff_close(thandle_t) {
  return 0;
}
toff_t tiff_size(thandle_t h) {
  return static_cast<TiffSource*>(h)->data.size();
}
int tiff_map(thandle_t, tdata_t*, toff_t*) {
  // Reports that no mapping is available, so libtiff fetches its data through tiff_read.
  return 0;
}
void tiff_unmap(thandle_t, tdata_t, toff_t) {}

}  // namespace

Result<Image> decode_tiff(Bytes data) {
  TIFFSetErrorHandler(tiff_error);
  TIFFSetWarningHandler(nullptr);
  // Drops the text of an earlier call on this thread and serves when libtiff fails without a
  // message.
  tiff_message = "invalid TIFF data";
  // Declared before tif, because closing the file may still use the handle.
  TiffSource src{data};
  std::unique_ptr<TIFF, void (*)(TIFF*)> tif(
      TIFFClientOpen("memory", "rm", &src, tiff_read, tiff_write, tiff_seek, tiff_close, tiff_size,
                     tiff_map, tiff_unmap),
      TIFFClose);
  if (!tif) return fail(tiff_message);
  std::uint32_t w = 0, h = 0;
  std::uint16_t spp = 1, bps = 8, extra = 0;
  std::uint16_t* extra_types = nullptr;
  // Plain TIFFGetField leaves the variable alone when the tag is absent, so the starting values
  // count; the Defaulted calls fill in the standard's defaults.
  TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &h);
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_BITSPERSAMPLE, &bps);
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_EXTRASAMPLES, &extra, &extra_types);
  std::uint16_t photometric = 0, planar = PLANARCONFIG_CONTIG;
  TIFFGetField(tif.get(), TIFFTAG_PHOTOMETRIC, &photometric);
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_PLANARCONFIG, &planar);
  char emsg[1024] = "";
  if (!TIFFRGBAImageOK(tif.get(), emsg)) return fail(emsg);
  const unsigned channels = std::clamp<unsigned>(spp, 1, 4);
  // Depth is reported in two steps only: 1-bit samples count as 8 and 32-bit ones as 16.
  const unsigned depth = bps > 8 ? 16 : 8;
  auto img = make_image(w, h, static_cast<std::uint8_t>(channels),
                        static_cast<std::uint8_t>(channels * depth));
  if (!img) return img;
  // 8-bit RGB or grey strips with straight alpha are read as they are: the RGBA interface
  // would multiply colour by alpha and lose precision undoing it.
  const bool straight =
      extra == 0 || (extra == 1 && extra_types && extra_types[0] == EXTRASAMPLE_UNASSALPHA);
  if (bps == 8 && planar == PLANARCONFIG_CONTIG && !TIFFIsTiled(tif.get()) && straight &&
      ((photometric == PHOTOMETRIC_RGB && (spp == 3 || spp == 4)) ||
       (photometric == PHOTOMETRIC_MINISBLACK && (spp == 1 || spp == 2)))) {
    std::vector<std::uint8_t> line(static_cast<std::size_t>(TIFFScanlineSize(tif.get())));
    // The loop below reads w * spp bytes of each line, so a shorter line would be overrun.
    if (line.size() < static_cast<std::size_t>(w) * spp) return fail("invalid TIFF scanline size");
    for (std::uint32_t y = 0; y < h; ++y) {
      // Rows are read in ascending order, as compressed strips cannot in general be entered at any
      // row.
      if (TIFFReadScanline(tif.get(), line.data(), y, 0) < 0) return fail(tiff_message);
      std::uint8_t* o = img->rgba.data() + static_cast<std::size_t>(y) * w * 4;
      for (std::uint32_t x = 0; x < w; ++x, o += 4) {
        const std::uint8_t* p = line.data() + static_cast<std::size_t>(x) * spp;
        if (spp >= 3) {
          o[0] = p[0], o[1] = p[1], o[2] = p[2], o[3] = spp == 4 ? p[3] : 255;
        } else {
          o[0] = o[1] = o[2] = p[0], o[3] = spp == 2 ? p[1] : 255;
        }
      }
    }
    return img;
  }
  // Takes what the direct path does not, such as palettes, tiles and deeper samples. The closing 0
  // asks libtiff to go on past read errors.
  if (!TIFFReadRGBAImageOriented(tif.get(), w, h,
                                 reinterpret_cast<std::uint32_t*>(img->rgba.data()),
                                 ORIENTATION_TOPLEFT, 0))
    return fail(tiff_message);
  // The RGBA interface gives native-endian ABGR words, i.e. R, G, B, A bytes on this machine,
  // with colour multiplied by alpha: undo that.
  const bool alpha = extra > 0;
  for (std::size_t i = 0; i < img->rgba.size(); i += 4) {
    std::uint8_t* p = img->rgba.data() + i;
    if (!alpha) {
      p[3] = 255;
    } else if (p[3] != 0 && p[3] != 255) {
      for (int c = 0; c < 3; ++c)
        p[c] = static_cast<std::uint8_t>(std::min(255u, (p[c] * 255u + p[3] / 2u) / p[3]));
    }
  }
  return img;
}

}  // namespace rastelle
