/*
 * Encodes an RGB picture as a PNG in memory with libpng. The picture's size is checked, a table of
 * row pointers is built over its pixels, and libpng appends the encoded bytes to a string. A
 * libpng error stores its message and jumps back to the setjmp, after which the caller returns it
 * as an Error.
 */
#include "preview/png.h"

#include <png.h>

#include <csetjmp>
#include <vector>

namespace tp {

namespace {

// The write structure of libpng and its information, freed together.
class PngWriter {
 public:
  PngWriter() {
    // Passing this as the error pointer lets the static onError find its writer.
    png_ = png_create_write_struct(PNG_LIBPNG_VER_STRING, this, &PngWriter::onError, &PngWriter::onWarning);
    if (png_) info_ = png_create_info_struct(png_);
  }
  // Either pointer may be null after a failed creation; libpng then gets a null address and skips
  // it.
  ~PngWriter() { png_destroy_write_struct(png_ ? &png_ : nullptr, info_ ? &info_ : nullptr); }
  PngWriter(const PngWriter&) = delete;
  PngWriter& operator=(const PngWriter&) = delete;

  bool valid() const { return png_ && info_; }
  png_structp png() { return png_; }
  png_infop info() { return info_; }
  const char* message() const { return message_; }

 private:
  // libpng leaves a failed call through longjmp to the setjmp in write().
  static void onError(png_structp png, png_const_charp msg) {
    auto* self = static_cast<PngWriter*>(png_get_error_ptr(png));
    self->message_ = msg ? msg : "libpng error";
    // libpng requires that an error handler never returns.
    png_longjmp(png, 1);
  }
  static void onWarning(png_structp, png_const_charp) {}

  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
  const char* message_ = "libpng error";
};

void append(png_structp png, png_bytep data, png_size_t n) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), n);
}
// Memory needs no flushing, but a null callback would make libpng use its default, which treats
// the string as a FILE.
void flush(png_structp) {}

// The libpng calls, kept free of objects with destructors: a failure
// leaves through longjmp. `rows` and `out` belong to the caller.
bool write(PngWriter& w, const RgbImage& img, png_bytep* rows, std::string* out) {
  // Must come before the other libpng calls, since their errors jump here.
  if (setjmp(png_jmpbuf(w.png()))) return false;
  png_set_write_fn(w.png(), out, &append, &flush);
  png_set_IHDR(w.png(), w.info(), static_cast<png_uint_32>(img.width), static_cast<png_uint_32>(img.height), 8,
               PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(w.png(), 6);
  png_write_info(w.png(), w.info());
  png_write_image(w.png(), rows);
  png_write_end(w.png(), nullptr);
  return true;
}

}  // namespace

Result<std::string> encodePng(const RgbImage& img) {
  // A 2 by 3 picture needs exactly 18 bytes. Widening before multiplying matters: 40000 by 40000
  // by 3 overflows a 32-bit int.
  if (img.width < 1 || img.height < 1 ||
      img.pixels.size() != static_cast<size_t>(img.width) * static_cast<size_t>(img.height) * 3)
    return Error("png: the picture's size does not match its pixels", ErrorKind::Invalid);
  PngWriter w;
  if (!w.valid()) return Error("png: out of memory");
  std::vector<png_bytep> rows(static_cast<size_t>(img.height));
  // Rows point into the picture without copying: at width 2, row 2 starts at byte 12. libpng only
  // reads them, despite the cast.
  for (size_t y = 0; y < rows.size(); y++)
    rows[y] = const_cast<png_bytep>(img.pixels.data() + y * static_cast<size_t>(img.width) * 3);
  std::string out;
  if (!write(w, img, rows.data(), &out)) return Error(std::string("png: ") + w.message());
  return out;
}

}  // namespace tp
