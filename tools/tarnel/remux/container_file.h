// One Matroska, MP4 or QuickTime file written through libavformat. It is
// written under a temporary name beside the final one (OUT.mkv.partial) and
// takes its name when the command is done, as every output does
// (output/temporary_output.h), so a failed remux leaves no half file under
// the requested name.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "output/temporary_output.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
}

namespace tarnel {

// libav objects that free themselves.
struct AvFree {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
    void operator()(AVCodecParameters* parameters) const { avcodec_parameters_free(&parameters); }
    void operator()(AVBSFContext* filter) const { av_bsf_free(&filter); }
};
template <typename T>
using AvPointer = std::unique_ptr<T, AvFree>;

// A new packet; throws ToolError when there is no memory for it.
AvPointer<AVPacket> newPacket();

// "what: <libav's message>" for a negative libav result.
std::string avErrorText(const std::string& what, int error);
// Throws ToolError naming `what` when `result` is a libav error.
int checkAv(int result, const std::string& what);

// The container format of a name's extension (mkv, mp4, mov), or nullptr.
const AVOutputFormat* containerForName(const std::string& path);
const AVOutputFormat* containerByName(const std::string& name);
bool containerHolds(const AVOutputFormat* format, AVCodecID codec);
// MP4 and QuickTime: libavformat writes an edit list that hides what is
// timed before 0. Matroska has none: libavformat moves the file's 0 to its
// earliest time instead, so that everything in it is shown.
bool hidesBeforeZero(const AVOutputFormat* format);

class ContainerFile {
public:
    ContainerFile(const std::string& path, const AVOutputFormat* format);  // throws ToolError
    // The same container written into memory instead of a file (for the
    // fuzzers): `memory` receives it whole when finish() completes, and is
    // left as it was otherwise. `path` only names it in messages.
    ContainerFile(const std::string& path, const AVOutputFormat* format, std::vector<uint8_t>& memory);
    ~ContainerFile();  // removes the temporary file unless finished
    ContainerFile(const ContainerFile&) = delete;
    ContainerFile& operator=(const ContainerFile&) = delete;

    // The file's metadata (e.g. creation_time), set before the first write.
    void setMetadata(const std::string& key, const std::string& value);
    const AVOutputFormat* format() const { return context_->oformat; }
    // For a live input: each packet reaches the file as it is written, and
    // MP4 and QuickTime are fragmented, so the file plays all along.
    void writeAsItArrives() { live_ = true; }
    // Streams are added before the first write; the parameters are copied.
    int addStream(const AVCodecParameters& parameters, AVRational timeBase);
    // Takes the packet's data; its timestamps are in `timeBase`.
    void write(int stream, AVPacket* packet, AVRational timeBase);
    void finish();  // trailer and close; throws ToolError on a failed write (a full disk)

    const std::string& path() const { return path_; }
    // Where the bytes are until the command is done and the file takes its
    // name (`path` itself for one in memory).
    const std::string& writtenPath() const { return temporary_ ? temporary_->temporaryPath() : path_; }

private:
    void allocate(const AVOutputFormat* format, const std::string& url);
    void start();
    void closeOutput();
    static int writeToMemory(void* self, uint8_t* data, int size);
    static int64_t seekInMemory(void* self, int64_t offset, int whence);

    std::string path_;
    std::optional<TemporaryOutput> temporary_;  // none in memory
    AVFormatContext* context_ = nullptr;
    bool started_ = false;
    bool live_ = false;
    std::vector<uint8_t>* memory_ = nullptr;  // where a finished container in memory goes
    std::vector<uint8_t> written_;            // it, while it is written
    size_t memoryPosition_ = 0;
};

}  // namespace tarnel
