/*
 * Converts compressed image bytes in memory to interleaved 8-bit pixels and back. read_size reads
 * dimensions from header bytes alone, and decode sends each Format to one library-backed decoder.
 * Every decoder checks the pixel buffer it needs against max_bytes before allocating it, and
 * returns RGB or RGBA: GIF always comes back as RGBA and JPEG always as RGB, with CMYK converted
 * by hand. resize_lanczos3 resamples with a separable filter, vertical pass first and horizontal
 * pass second, sharing the per-axis weight tables built by taps. encode_jpeg and encode_png wrap
 * the libjpeg and libpng writers.
 */
#include "image_codec.hpp"

#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace tessary_pruv_dev_mcp::image {
namespace {

// Reads four bytes at `at` as a big-endian unsigned value. The caller must ensure at + 4 ≤
// b.size(), as read_size does with its 24-byte check before reading offsets 16 and 20.
std::uint32_t be32(std::string_view b, std::size_t at) {
  return std::uint32_t(std::uint8_t(b[at])) << 24 | std::uint32_t(std::uint8_t(b[at + 1])) << 16 |
         std::uint32_t(std::uint8_t(b[at + 2])) << 8 | std::uint32_t(std::uint8_t(b[at + 3]));
}

// JPEG dimensions from the first start-of-frame marker.
std::expected<Size, std::string> jpeg_size(std::string_view b) {
  // Starts past the two-byte start-of-image marker. Each pass needs four bytes at i: the marker
  // and the segment length.
  std::size_t i = 2;
  while (i + 4 <= b.size()) {
    if (std::uint8_t(b[i]) != 0xFF) return std::unexpected(std::string("invalid marker"));
    std::uint8_t marker = std::uint8_t(b[i + 1]);
    // 0xFF after 0xFF is a fill byte, so the scan moves one byte and reads the marker again.
    if (marker == 0xFF) {
      ++i;
      continue;
    }
    // SOI, RST0–RST7 and TEM stand alone with no length field, so only their two marker bytes are
    // skipped.
    if (marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) {
      i += 2;
      continue;
    }
    // The big-endian segment length counts its own two bytes but not the marker.
    const std::size_t len = std::size_t(std::uint8_t(b[i + 2])) << 8 | std::uint8_t(b[i + 3]);
    // Start-of-frame markers are 0xC0–0xCF minus 0xC4, 0xC8 and 0xCC, which share that range but
    // introduce other segments.
    const bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (sof) {
      if (i + 9 > b.size()) break;
      // The SOF payload is length(2), precision(1), height(2), width(2), so height sits at i+5 and
      // width at i+7. The check above keeps i+8 in range.
      const std::uint32_t h = std::uint32_t(std::uint8_t(b[i + 5])) << 8 | std::uint8_t(b[i + 6]);
      const std::uint32_t w = std::uint32_t(std::uint8_t(b[i + 7])) << 8 | std::uint8_t(b[i + 8]);
      if (w == 0 || h == 0) return std::unexpected(std::string("zero dimension"));
      return Size{w, h};
    }
    if (len < 2) return std::unexpected(std::string("invalid segment length"));
    // Example: a segment at i=20 with length 16 puts the next marker at 38.
    i += 2 + len;
  }
  return std::unexpected(std::string("no frame header before the end of the data"));
}

// ---- PNG --------------------------------------------------------------------

std::expected<Pixels, std::string> decode_png(std::string_view b, std::size_t max_bytes) {
  // libpng's simplified API needs the struct zeroed and tagged with PNG_IMAGE_VERSION before
  // begin_read.
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, b.data(), b.size())) {
    return std::unexpected(fmt::format("image decode failed: {}", img.message));
  }
  const bool alpha = (img.format & PNG_FORMAT_FLAG_ALPHA) != 0;
  // Asking for RGB or RGBA makes libpng convert palette, grey and 16-bit input to 8-bit samples
  // with the channel count chosen here.
  img.format = alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
  Pixels px{img.width, img.height, alpha ? 4 : 3, {}};
  // The size is computed after the format change, so it matches 3 or 4 bytes per pixel. For
  // example, 100×50 RGBA gives 20000 bytes.
  const std::size_t size = PNG_IMAGE_SIZE(img);
  if (size > max_bytes) {
    png_image_free(&img);
    return std::unexpected(std::string("image decode failed: memory limit exceeded"));
  }
  px.data.resize(size);
  // A row stride of 0 selects the tight stride width × channels, which matches the Pixels layout.
  if (!png_image_finish_read(&img, nullptr, px.data.data(), 0, nullptr)) {
    std::string msg = img.message;
    png_image_free(&img);
    return std::unexpected(fmt::format("image decode failed: {}", msg));
  }
  return px;
}

// Encodes in two passes. The first asks libpng for the encoded size, and the second writes into a
// string of that size, which is then trimmed to the size reported. A channel count of 4 selects
// RGBA; any other count is written as RGB.
std::expected<std::string, std::string> write_png(const Pixels& p) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  img.width = p.width;
  img.height = p.height;
  img.format = p.channels == 4 ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  if (!png_image_write_get_memory_size(img, size, 0, p.data.data(), 0, nullptr)) {
    return std::unexpected(fmt::format("png encode failed: {}", img.message));
  }
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&img, out.data(), &size, 0, p.data.data(), 0, nullptr)) {
    return std::unexpected(fmt::format("png encode failed: {}", img.message));
  }
  out.resize(size);
  return out;
}

// ---- JPEG -------------------------------------------------------------------

struct JpegError {
  // mgr must stay the first member: libjpeg hands back only the jpeg_error_mgr pointer, and
  // jpeg_fail casts it to the enclosing JpegError.
  jpeg_error_mgr mgr;
  // Holds the caller's setjmp point, which must be set before any libjpeg call that can fail.
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// Takes the place of libjpeg's error_exit. It formats the error text into the JpegError buffer,
// then jumps back to the caller's setjmp instead of returning.
void jpeg_fail(j_common_ptr info) {
  auto* err = reinterpret_cast<JpegError*>(info->err);
  (*info->err->format_message)(info, err->message);
  std::longjmp(err->jump, 1);
}

// Drops libjpeg warnings and trace messages instead of printing them.
void jpeg_quiet(j_common_ptr, int) {}

std::expected<Pixels, std::string> decode_jpeg(std::string_view b, std::size_t max_bytes, Size at_least) {
  jpeg_decompress_struct info;
  JpegError err;
  info.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_fail;
  err.mgr.emit_message = jpeg_quiet;
  Pixels px;
  // A nonzero return means jpeg_fail fired in a later libjpeg call. The decompressor is destroyed
  // and the formatted message returned.
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&info);
    return std::unexpected(fmt::format("image decode failed: {}", err.message));
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(b.data()), static_cast<unsigned long>(b.size()));
  jpeg_read_header(&info, TRUE);
  // CMYK and YCCK sources are decoded as CMYK and converted to RGB below; every other source asks
  // libjpeg for RGB.
  const bool cmyk = info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK;
  info.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
  // A large reduction can start from a smaller decode: the DCT scales the
  // image down almost for free, and the resize that follows keeps its
  // quality as long as it still shrinks.
  for (unsigned denom : {8u, 4u, 2u}) {
    // Denominators are tried from largest to smallest, so the smallest decode that still qualifies
    // wins. Example: a 4000×3000 image with at_least 800×600 gives 500×375 at 1/8, too small, then
    // 1000×750 at 1/4, so scale_denom becomes 4.
    const auto w = (info.image_width + denom - 1) / denom;
    const auto h = (info.image_height + denom - 1) / denom;
    // A zero at_least.width never matches, so the default Size{} decodes at full size.
    if (at_least.width && w >= at_least.width && h >= at_least.height) {
      info.scale_num = 1;
      info.scale_denom = denom;
      break;
    }
  }
  jpeg_calc_output_dimensions(&info);
  // output_components is 4 for CMYK output and 3 for RGB, so the limit counts the buffer actually
  // decoded into, before CMYK rows shrink to RGB.
  const std::size_t in_ch = static_cast<std::size_t>(info.output_components);
  const std::size_t row = static_cast<std::size_t>(info.output_width) * in_ch;
  if (row * info.output_height > max_bytes) {
    jpeg_destroy_decompress(&info);
    return std::unexpected(std::string("image decode failed: memory limit exceeded"));
  }
  px.width = info.output_width;
  px.height = info.output_height;
  px.channels = 3;
  std::vector<std::uint8_t> raw(row * info.output_height);
  jpeg_start_decompress(&info);
  while (info.output_scanline < info.output_height) {
    // Each scanline is written straight into its row of raw, and output_scanline advances by the
    // rows read.
    JSAMPROW r = raw.data() + row * info.output_scanline;
    jpeg_read_scanlines(&info, &r, 1);
  }
  // The marker flag is read before the decompressor is destroyed.
  const bool adobe_inverted = info.saw_Adobe_marker;
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  if (!cmyk) {
    px.data = std::move(raw);
    return px;
  }
  px.data.resize(static_cast<std::size_t>(px.width) * px.height * 3);
  // raw holds 4 bytes per pixel and px.data holds 3, so i steps by 4 and o steps by 3.
  for (std::size_t i = 0, o = 0; i < raw.size(); i += 4, o += 3) {
    int c = raw[i], m = raw[i + 1], y = raw[i + 2], k = raw[i + 3];
    // After this line, each output channel is channel × k / 255. Example: c=255 and k=128 as they
    // reach this point give red 128.
    if (!adobe_inverted) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
    px.data[o] = static_cast<std::uint8_t>(c * k / 255);
    px.data[o + 1] = static_cast<std::uint8_t>(m * k / 255);
    px.data[o + 2] = static_cast<std::uint8_t>(y * k / 255);
  }
  return px;
}

// Expects tightly packed 3-channel RGB: input_components is fixed at 3, and each row is read as
// width × 3 bytes. jpeg_mem_dest lets libjpeg allocate the output buffer, which is copied into the
// result and released with free.
std::expected<std::string, std::string> write_jpeg(const Pixels& p, int quality) {
  jpeg_compress_struct info;
  JpegError err;
  info.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_fail;
  err.mgr.emit_message = jpeg_quiet;
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // On a libjpeg error, the compressor is destroyed and the output buffer released before the
  // message is reported.
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&info);
    std::free(buffer);
    return std::unexpected(fmt::format("jpeg encode failed: {}", err.message));
  }
  jpeg_create_compress(&info);
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = p.width;
  info.image_height = p.height;
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  // TRUE limits the quantisation tables to baseline-compatible 8-bit values.
  jpeg_set_quality(&info, quality, TRUE);
  jpeg_start_compress(&info, TRUE);
  const std::size_t row = static_cast<std::size_t>(p.width) * 3;
  while (info.next_scanline < info.image_height) {
    // libjpeg takes non-const row pointers, but it reads input rows when compressing.
    auto* r = const_cast<JSAMPROW>(p.data.data() + row * info.next_scanline);
    jpeg_write_scanlines(&info, &r, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  std::string out(reinterpret_cast<const char*>(buffer), size);
  std::free(buffer);
  return out;
}

// ---- GIF --------------------------------------------------------------------

struct GifSource {
  // Read cursor for gif_read: the whole input, plus the offset of the next unread byte.
  std::string_view bytes;
  std::size_t at = 0;
};

// A giflib read callback that serves bytes from memory. Near the end it returns fewer than n
// bytes, and 0 once the input is used up.
int gif_read(GifFileType* gif, GifByteType* out, int n) {
  auto* src = static_cast<GifSource*>(gif->UserData);
  const std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(n), src->bytes.size() - src->at);
  std::memcpy(out, src->bytes.data() + src->at, take);
  src->at += take;
  return static_cast<int>(take);
}

std::expected<Pixels, std::string> decode_gif(std::string_view b, std::size_t max_bytes) {
  GifSource src{b, 0};
  int error = 0;
  // DGifOpen reads the header and logical screen descriptor through gif_read. On failure it
  // returns null and sets error.
  GifFileType* gif = DGifOpen(&src, gif_read, &error);
  if (!gif) return std::unexpected(fmt::format("image decode failed: {}", GifErrorString(error)));
  // Closes the handle on every return below, including the error paths.
  struct Closer {
    GifFileType* g;
    ~Closer() {
      int e = 0;
      DGifCloseFile(g, &e);
    }
  } closer{gif};
  const auto w = static_cast<std::uint32_t>(gif->SWidth), h = static_cast<std::uint32_t>(gif->SHeight);
  // The limit uses the logical screen at 4 bytes per pixel, the canvas allocated below. It is
  // checked before DGifSlurp decodes any frame.
  if (static_cast<std::size_t>(w) * h * 4 > max_bytes) {
    return std::unexpected(std::string("image decode failed: memory limit exceeded"));
  }
  // DGifSlurp decodes all frames into SavedImages, and only the first is used. A file with no
  // frames is also an error.
  if (DGifSlurp(gif) != GIF_OK || gif->ImageCount < 1) {
    return std::unexpected(fmt::format("image decode failed: {}", GifErrorString(gif->Error)));
  }
  const SavedImage& frame = gif->SavedImages[0];
  // A frame's local colour table takes precedence over the global one.
  const ColorMapObject* map = frame.ImageDesc.ColorMap ? frame.ImageDesc.ColorMap : gif->SColorMap;
  if (!map) return std::unexpected(std::string("image decode failed: no colour table"));
  GraphicsControlBlock gcb{};
  // Preset so that a frame with no graphics control extension has no transparent index.
  gcb.TransparentColor = NO_TRANSPARENT_COLOR;
  DGifSavedExtensionToGCB(gif, 0, &gcb);
  // The canvas starts as all zeros, so pixels the frame does not cover, or leaves transparent,
  // come out as RGBA 0,0,0,0.
  Pixels px{w, h, 4, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4, 0)};
  const auto& d = frame.ImageDesc;
  for (int y = 0; y < d.Height; ++y) {
    for (int x = 0; x < d.Width; ++x) {
      // The frame is placed at Left/Top on the canvas, and pixels that land outside it are
      // skipped. Example: a 10-wide frame at Left 95 on a 100-wide canvas keeps frame columns 0–4.
      const int cx = d.Left + x, cy = d.Top + y;
      if (cx < 0 || cy < 0 || static_cast<std::uint32_t>(cx) >= w || static_cast<std::uint32_t>(cy) >= h) continue;
      const int index = frame.RasterBits[static_cast<std::size_t>(y) * d.Width + x];
      // Indices past the end of the colour table are treated like the transparent index and left
      // at zero.
      if (index == gcb.TransparentColor || index >= map->ColorCount) continue;
      auto* o = &px.data[(static_cast<std::size_t>(cy) * w + cx) * 4];
      o[0] = map->Colors[index].Red;
      o[1] = map->Colors[index].Green;
      o[2] = map->Colors[index].Blue;
      o[3] = 255;
    }
  }
  return px;
}

// ---- WebP -------------------------------------------------------------------

std::expected<Pixels, std::string> decode_webp(std::string_view b, std::size_t max_bytes) {
  // WebPGetFeatures parses only the headers, learning dimensions and alpha before any pixel memory
  // is allocated.
  WebPBitstreamFeatures features;
  const auto* data = reinterpret_cast<const std::uint8_t*>(b.data());
  if (WebPGetFeatures(data, b.size(), &features) != VP8_STATUS_OK) {
    return std::unexpected(std::string("image decode failed: invalid WebP data"));
  }
  const int ch = features.has_alpha ? 4 : 3;
  Pixels px{static_cast<std::uint32_t>(features.width), static_cast<std::uint32_t>(features.height), ch, {}};
  const std::size_t size = static_cast<std::size_t>(px.width) * px.height * ch;
  if (size > max_bytes) return std::unexpected(std::string("image decode failed: memory limit exceeded"));
  px.data.resize(size);
  // The stride equals the tight row size, so rows are packed as Pixels expects, and size covers
  // every row.
  const int stride = static_cast<int>(px.width) * ch;
  const bool ok = ch == 4 ? WebPDecodeRGBAInto(data, b.size(), px.data.data(), size, stride) != nullptr
                          : WebPDecodeRGBInto(data, b.size(), px.data.data(), size, stride) != nullptr;
  if (!ok) return std::unexpected(std::string("image decode failed: invalid WebP data"));
  return px;
}

// ---- Lanczos ----------------------------------------------------------------

struct Taps {
  // start[o] and count[o] give the first source index and the number of taps for output o. weights
  // keeps `max` slots per output, with unused trailing slots left at zero.
  std::vector<int> start;
  std::vector<int> count;
  std::vector<float> weights;  // `max` per output position
  int max = 0;
};

// Computes sinc(x)·sinc(x/3) as one fraction. Near zero it returns the limit 1 to avoid 0/0, and
// it is zero from |x| = 3 outward.
double lanczos3(double x) {
  x = std::fabs(x);
  if (x < 1e-12) return 1.0;
  if (x >= 3.0) return 0.0;
  const double px = M_PI * x;
  return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

Taps taps(std::uint32_t in, std::uint32_t out) {
  Taps t;
  // ratio is source pixels per output pixel. When shrinking, scale widens the kernel by that
  // factor so every source pixel contributes; when enlarging, scale stays 1.
  const double ratio = static_cast<double>(in) / out;
  const double scale = std::max(1.0, ratio);
  const double support = 3.0 * scale;
  // Example: 1000 → 250 gives ratio 4, support 12 and 25 slots, while 100 → 200 gives ratio 0.5,
  // support 3 and 7 slots.
  t.max = static_cast<int>(std::ceil(support)) * 2 + 1;
  t.start.resize(out);
  t.count.resize(out);
  t.weights.assign(static_cast<std::size_t>(out) * t.max, 0.0f);
  for (std::uint32_t o = 0; o < out; ++o) {
    // Centres sit at half-pixel offsets. For 1000 → 250, output 0 has centre 2.0, and its window
    // floor(−10)..ceil(14) is clamped to 0..14.
    const double center = (o + 0.5) * ratio;
    int lo = static_cast<int>(std::floor(center - support));
    int hi = static_cast<int>(std::ceil(center + support));
    lo = std::max(lo, 0);
    hi = std::min(hi, static_cast<int>(in));
    double sum = 0;
    std::vector<double> w;
    for (int i = lo; i < hi; ++i) {
      // Dividing the offset by scale stretches the kernel over the wider support.
      const double v = lanczos3((i + 0.5 - center) / scale);
      w.push_back(v);
      sum += v;
    }
    // Trim zero weights at the ends so the loops stay short.
    int first = 0, last = static_cast<int>(w.size());
    while (first < last && w[first] == 0.0) ++first;
    while (last > first && w[last - 1] == 0.0) --last;
    // Caps the trimmed run at the slot count, so one output never writes into the next output's
    // weights.
    if (last - first > t.max) last = first + t.max;
    t.start[o] = lo + first;
    t.count[o] = last - first;
    for (int k = first; k < last; ++k) {
      // Weights are normalised by the sum over the clamped window, so a flat input stays flat even
      // at the edges. A zero sum leaves the weights at zero.
      t.weights[static_cast<std::size_t>(o) * t.max + (k - first)] = static_cast<float>(sum != 0 ? w[k] / sum : 0);
    }
  }
  return t;
}

// Lanczos lobes go negative, so weighted sums can overshoot 0–255; they are rounded, then clamped.
std::uint8_t to_byte(float v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

}  // namespace

std::expected<Size, std::string> read_size(std::string_view b, Format format) {
  auto unreadable = [](std::string_view why) { return std::unexpected(fmt::format("image dimensions unreadable: {}", why)); };
  switch (format) {
    case Format::Png:
      // A PNG starts with an 8-byte signature, then the IHDR chunk's length and type, so width and
      // height are the big-endian words at 16 and 20.
      if (b.size() < 24 || b.compare(12, 4, "IHDR") != 0) return unreadable("truncated PNG header");
      if (be32(b, 16) == 0 || be32(b, 20) == 0) return unreadable("zero dimension");
      return Size{be32(b, 16), be32(b, 20)};
    case Format::Jpeg: {
      auto s = jpeg_size(b);
      if (!s) return unreadable(s.error());
      return *s;
    }
    case Format::Gif: {
      if (b.size() < 10) return unreadable("truncated GIF header");
      // GIF stores the logical screen width and height little-endian, right after the 6-byte
      // signature.
      const std::uint32_t w = std::uint8_t(b[6]) | std::uint32_t(std::uint8_t(b[7])) << 8;
      const std::uint32_t h = std::uint8_t(b[8]) | std::uint32_t(std::uint8_t(b[9])) << 8;
      if (w == 0 || h == 0) return unreadable("zero dimension");
      return Size{w, h};
    }
    case Format::Webp: {
      int w = 0, h = 0;
      // WebPGetInfo parses only the headers.
      if (!WebPGetInfo(reinterpret_cast<const std::uint8_t*>(b.data()), b.size(), &w, &h)) {
        return unreadable("invalid WebP header");
      }
      return Size{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
    }
  }
  // Reached only for values outside the four enumerators.
  return unreadable("unknown format");
}

// Only JPEG uses at_least; the other decoders decode at full size.
std::expected<Pixels, std::string> decode(std::string_view b, Format format, std::size_t max_bytes, Size at_least) {
  switch (format) {
    case Format::Png: return decode_png(b, max_bytes);
    case Format::Jpeg: return decode_jpeg(b, max_bytes, at_least);
    case Format::Gif: return decode_gif(b, max_bytes);
    case Format::Webp: return decode_webp(b, max_bytes);
  }
  return std::unexpected(std::string("image decode failed: unknown format"));
}

Pixels resize_lanczos3(const Pixels& src, std::uint32_t width, std::uint32_t height) {
  // ch must be at most 4, the size of the per-pixel accumulator s below.
  const int ch = src.channels;
  const std::size_t src_row = static_cast<std::size_t>(src.width) * ch;
  // Vertical first: each output row is a weighted sum of whole source rows,
  // a loop the compiler turns into vector code.
  const Taps vt = taps(src.height, height);
  // mid holds the vertical result as float, one row per output row at source width, so nothing is
  // rounded between the passes.
  std::vector<float> mid(static_cast<std::size_t>(height) * src_row);
  for (std::uint32_t y = 0; y < height; ++y) {
    // acc starts at zero from value-initialisation and accumulates count[y] weighted source rows.
    float* acc = mid.data() + y * src_row;
    const float* w = vt.weights.data() + static_cast<std::size_t>(y) * vt.max;
    for (int k = 0; k < vt.count[y]; ++k) {
      const std::uint8_t* in = src.data.data() + static_cast<std::size_t>(vt.start[y] + k) * src_row;
      const float wk = w[k];
      for (std::size_t i = 0; i < src_row; ++i) acc[i] += wk * static_cast<float>(in[i]);
    }
  }
  const Taps ht = taps(src.width, width);
  Pixels out{width, height, ch, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * ch)};
  for (std::uint32_t y = 0; y < height; ++y) {
    const float* row = mid.data() + y * src_row;
    std::uint8_t* o = out.data.data() + static_cast<std::size_t>(y) * width * ch;
    for (std::uint32_t x = 0; x < width; ++x) {
      const float* w = ht.weights.data() + static_cast<std::size_t>(x) * ht.max;
      // Taps count whole pixels, so start[x] is multiplied by the channel count to reach
      // interleaved samples.
      const float* in = row + static_cast<std::size_t>(ht.start[x]) * ch;
      float s[4] = {0, 0, 0, 0};
      for (int k = 0; k < ht.count[x]; ++k) {
        for (int c = 0; c < ch; ++c) s[c] += w[k] * in[k * ch + c];
      }
      for (int c = 0; c < ch; ++c) o[x * ch + c] = to_byte(s[c]);
    }
  }
  return out;
}

// Thin public wrappers over the writers. encode_jpeg needs 3-channel input; encode_png writes RGBA
// for 4 channels and RGB otherwise.
std::expected<std::string, std::string> encode_jpeg(const Pixels& rgb, int quality) { return write_jpeg(rgb, quality); }
std::expected<std::string, std::string> encode_png(const Pixels& rgba) { return write_png(rgba); }

}  // namespace tessary_pruv_dev_mcp::image
