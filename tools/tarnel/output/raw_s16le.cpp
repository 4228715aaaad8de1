// Raw PCM: signed 16-bit little-endian mono samples, nothing else.
#include "output/output.h"
#include "output/output_file.h"

namespace tarnel {
namespace {

class RawS16leOutput : public Output {
public:
    explicit RawS16leOutput(const std::string& path) : file_(path) {}
    void writeAudio(const int16_t* samples, size_t count) override {
        // Converted before writing so the file is little-endian on any host; three samples become
        // six bytes.
        toS16le(samples, count, bytes_);
        file_.write(bytes_.data(), bytes_.size());
    }
    void finish() override { file_.close(); }

private:
    OutputFile file_;
    // Kept between calls so that each block of samples can reuse the storage already allocated.
    std::vector<uint8_t> bytes_;
};

}  // namespace

std::unique_ptr<Output> openRawS16le(const OutputPlace& place, const StreamFormat&, OutputKind) {
    return std::make_unique<RawS16leOutput>(place.path);
}

}  // namespace tarnel
