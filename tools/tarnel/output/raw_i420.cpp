// Raw I420: the pictures back to back, nothing else.
#include "output/output.h"
#include "output/output_file.h"

namespace tarnel {
namespace {

// The picture size is fixed at opening, so each buffer passed in must hold that many bytes:
// 1280x720 takes 1280 * 720 * 3 / 2 = 1382400.
class RawI420Output : public Output {
public:
    RawI420Output(const std::string& path, const StreamFormat& format)
        : file_(path), pictureBytes_(format.pictureBytes()) {}
    void writePicture(const uint8_t* i420) override { file_.write(i420, pictureBytes_); }
    // Closing here lets a failed flush throw.
    void finish() override { file_.close(); }

private:
    OutputFile file_;
    size_t pictureBytes_;
};

}  // namespace

std::unique_ptr<Output> openRawI420(const OutputPlace& place, const StreamFormat& format, OutputKind) {
    return std::make_unique<RawI420Output>(place.path, format);
}

}  // namespace tarnel
