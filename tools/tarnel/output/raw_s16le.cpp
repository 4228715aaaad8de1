// Raw PCM: signed 16-bit little-endian mono samples, nothing else.
#include "output/output.h"
#include "output/output_file.h"

namespace tarnel {
namespace {

class RawS16leOutput : public Output {
public:
    explicit RawS16leOutput(const std::string& path) : file_(path) {}
    void writeAudio(const int16_t* samples, size_t count) override {
        bytes_.resize(count * 2);
        for (size_t i = 0; i < count; ++i) {
            bytes_[2 * i] = uint8_t(samples[i]);
            bytes_[2 * i + 1] = uint8_t(uint16_t(samples[i]) >> 8);
        }
        file_.write(bytes_.data(), bytes_.size());
    }
    void finish() override { file_.close(); }

private:
    OutputFile file_;
    std::vector<uint8_t> bytes_;
};

}  // namespace

std::unique_ptr<Output> openRawS16le(const std::string& path, const StreamFormat&, OutputKind) {
    return std::make_unique<RawS16leOutput>(path);
}

}  // namespace tarnel
