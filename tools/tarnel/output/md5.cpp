// Checksums in place of the data: one MD5 over all pictures (I420 bytes,
// in output order) and one over all PCM (s16le bytes), one line each:
// "video md5 <hex>" and "audio md5 <hex>". As the audio output only the
// audio line is written.
#include <md5.h>

#include "output/output.h"
#include "output/output_file.h"

namespace tarnel {
namespace {

class Md5Output : public Output {
public:
    Md5Output(const std::string& path, const StreamFormat& format, bool withVideo)
        : file_(path), pictureBytes_(format.pictureBytes()), withVideo_(withVideo) {
        MD5Init(&video_);
        MD5Init(&audio_);
    }
    void writePicture(const uint8_t* i420) override { MD5Update(&video_, i420, pictureBytes_); }
    void writeAudio(const int16_t* samples, size_t count) override {
        toS16le(samples, count, bytes_);
        MD5Update(&audio_, bytes_.data(), bytes_.size());
    }
    void finish() override {
        char hex[MD5_DIGEST_STRING_LENGTH];
        if (withVideo_) file_.write(std::string("video md5 ") + MD5End(&video_, hex) + "\n");
        file_.write(std::string("audio md5 ") + MD5End(&audio_, hex) + "\n");
        file_.close();
    }

private:
    OutputFile file_;
    size_t pictureBytes_;
    bool withVideo_;
    MD5_CTX video_;
    MD5_CTX audio_;
    std::vector<uint8_t> bytes_;
};

}  // namespace

std::unique_ptr<Output> openMd5(const std::string& path, const StreamFormat& format, OutputKind kind) {
    return std::make_unique<Md5Output>(path, format, kind == OutputKind::Pictures);
}

}  // namespace tarnel
