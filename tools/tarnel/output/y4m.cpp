// YUV4MPEG2: a stream header, then "FRAME" and the I420 bytes per picture.
#include "output/output.h"
#include "output/output_file.h"

namespace tarnel {
namespace {

// The size and frame rate stand once in the stream header, so every picture must have the size
// given at opening.
class Y4mOutput : public Output {
public:
    Y4mOutput(const std::string& path, const StreamFormat& format)
        : file_(path), pictureBytes_(format.pictureBytes()) {
        // Written at opening, ahead of any picture; 1280x720 at 25/1 gives "YUV4MPEG2 W1280 H720
        // F25:1 Ip A1:1 C420jpeg".
        file_.write("YUV4MPEG2 W" + std::to_string(format.width) + " H" + std::to_string(format.height) + " F" +
                    std::to_string(format.frameRateNum) + ":" + std::to_string(format.frameRateDen) +
                    " Ip A1:1 C420jpeg\n");
    }
    void writePicture(const uint8_t* i420) override {
        // The marker carries no length; a reader works out the picture's bytes from the header's
        // width and height.
        file_.write("FRAME\n");
        file_.write(i420, pictureBytes_);
    }
    void finish() override { file_.close(); }

private:
    OutputFile file_;
    size_t pictureBytes_;
};

}  // namespace

std::unique_ptr<Output> openY4m(const OutputPlace& place, const StreamFormat& format, OutputKind) {
    return std::make_unique<Y4mOutput>(place.path, format);
}

}  // namespace tarnel
