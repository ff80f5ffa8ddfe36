#pragma once
// The compressed forms of a TAR archive: choosing one from a file name, and the decoders
// and encoders that sit between the TAR reader or writer and the archive file.
#include <cstdint>
#include <memory>
#include <string_view>

#include "byte_stream.hpp"

namespace tarwell {

enum class Compression : std::uint8_t { None = 0, Gzip = 1, Bzip2 = 2, Xz = 3, Zstd = 4 };

// From the end of the whole path, ASCII case folded: .tar.gz/.tgz, .tar.bz2, .tar.xz,
// .tar.zst; anything else is an uncompressed TAR.
Compression compression_from_name(std::string_view path);

// A reader of the uncompressed TAR stream in front of `archive`. Concatenated gzip members,
// bzip2 streams, xz streams and zstd frames are all decoded to the end of the file.
plimbar::expected<std::unique_ptr<ByteSource>, Error> make_decoder(
    Compression compression, std::unique_ptr<ByteSource> archive);

// Compression settings of a pack request's level index (0 fast, 1 normal, 2 best).
struct EncoderLevel {
  int gzip = 6;
  int bzip2_block = 6;
  std::uint32_t xz_preset = 6;
  int zstd = 9;
  std::uint32_t xz_max_threads = 8;
};
EncoderLevel encoder_level(std::uint32_t level_index);

// Processors this process may run on; 1 when that cannot be determined.
unsigned available_processors();

// A writer that compresses into `out` (which it does not own); finish() writes the
// compressor's trailer and then finishes `out`.
plimbar::expected<std::unique_ptr<ByteSink>, Error> make_encoder(Compression compression,
                                                                 std::uint32_t level_index,
                                                                 ByteSink& out);

}  // namespace tarwell
