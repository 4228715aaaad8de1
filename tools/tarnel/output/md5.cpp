// Checksums in place of the data: one MD5 over all pictures (I420 bytes,
// in output order) and one over all PCM (s16le bytes), one line each:
// "video md5 <hex>" and "audio md5 <hex>", or "no video" and "no audio"
// where there was nothing to sum. As the audio output only the audio line
// is written. Where the picture size or the audio codec
// changes, a line saying so ("video from packet 250: 1280x720") starts a
// new checksum of the part after it. An appended report is headed by a
// line naming its input ("file clip.tpk").
#include <md5.h>

#include "output/output.h"
#include "output/output_file.h"

namespace tarnel {
namespace {

struct Part {
    std::string change;  // empty for the first part
    MD5_CTX md5;
    bool summed = false;

    explicit Part(const std::string& what) : change(what) { MD5Init(&md5); }
};

class Md5Output : public Output {
public:
    Md5Output(const OutputPlace& place, const StreamFormat& format, bool withVideo)
        : file_(place.path, place.append), heading_(place.heading), pictureBytes_(format.pictureBytes()),
          withVideo_(withVideo) {}
    void writePicture(const uint8_t* i420) override {
        if (video_.empty()) video_.emplace_back("");
        MD5Update(&video_.back().md5, i420, pictureBytes_);
        video_.back().summed = true;
    }
    void writeAudio(const int16_t* samples, size_t count) override {
        if (audio_.empty()) audio_.emplace_back("");
        toS16le(samples, count, bytes_);
        MD5Update(&audio_.back().md5, bytes_.data(), bytes_.size());
        audio_.back().summed = true;
    }
    bool holdsParts() const override { return true; }
    void startPictures(const StreamFormat& format, const std::string& change) override {
        pictureBytes_ = format.pictureBytes();
        video_.emplace_back(change);
    }
    void startAudio(const StreamFormat&, const std::string& change) override { audio_.emplace_back(change); }
    void finish() override {
        if (!heading_.empty()) file_.write(heading_ + "\n");
        if (withVideo_) writeParts("video", video_);
        writeParts("audio", audio_);
        file_.close();
    }

private:
    void writeParts(const char* kind, std::vector<Part>& parts) {
        if (parts.empty()) parts.emplace_back("");
        char hex[MD5_DIGEST_STRING_LENGTH];
        for (Part& part : parts) {
            if (!part.change.empty()) file_.write(std::string(kind) + " from " + part.change + "\n");
            file_.write(part.summed ? std::string(kind) + " md5 " + MD5End(&part.md5, hex) + "\n"
                                    : std::string("no ") + kind + "\n");
        }
    }

    OutputFile file_;
    std::string heading_;
    size_t pictureBytes_;
    bool withVideo_;
    std::vector<Part> video_;
    std::vector<Part> audio_;
    std::vector<uint8_t> bytes_;
};

}  // namespace

std::unique_ptr<Output> openMd5(const OutputPlace& place, const StreamFormat& format, OutputKind kind) {
    return std::make_unique<Md5Output>(place, format, kind == OutputKind::Pictures);
}

}  // namespace tarnel
