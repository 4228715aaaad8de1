// PNG through libpng. As a picture output it keeps the last picture it is
// given and writes it, converted to RGB, at the end.
#include <png.h>

#include "image.h"
#include "output/output.h"
#include "output/output_file.h"
#include "tool_error.h"

namespace tarnel {
namespace {

void appendToVector(png_structp png, png_bytep data, png_size_t size) {
    auto* bytes = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
    bytes->insert(bytes->end(), data, data + size);
}

void flushNothing(png_structp) {}

// libpng unwinds with longjmp, so it encodes into memory with no C++
// object alive between setjmp and its calls; the file is written after.
bool encodePng(const uint8_t* rgb, int width, int height, std::vector<uint8_t>& encoded) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, &encoded, appendToVector, flushNothing);
    png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < height; ++y) png_write_row(png, rgb + size_t(y) * width * 3);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

class PngOutput : public Output {
public:
    PngOutput(const std::string& path, const StreamFormat& format) : file_(path), format_(format) {}
    void writePicture(const uint8_t* i420) override {
        picture_.assign(i420, i420 + format_.pictureBytes());
    }
    void finish() override {
        if (picture_.empty()) throw ToolError(file_.path() + ": no picture was decoded to write");
        std::vector<uint8_t> rgb = i420ToRgb(picture_.data(), format_.width, format_.height);
        writeRgbPng(file_, rgb.data(), format_.width, format_.height);
    }

private:
    OutputFile file_;
    StreamFormat format_;
    std::vector<uint8_t> picture_;
};

}  // namespace

void writeRgbPng(OutputFile& file, const uint8_t* rgb, int width, int height) {
    std::vector<uint8_t> encoded;
    if (!encodePng(rgb, width, height, encoded)) throw ToolError(file.path() + ": libpng could not encode the image");
    file.write(encoded.data(), encoded.size());
    file.close();
}

std::unique_ptr<Output> openPng(const OutputPlace& place, const StreamFormat& format, OutputKind) {
    return std::make_unique<PngOutput>(place.path, format);
}

}  // namespace tarnel
