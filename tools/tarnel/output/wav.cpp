// WAV through libsndfile. The PCM is collected in memory and written at
// the end, so the header's lengths are right on a pipe too.
#include <sndfile.h>

#include <cstring>

#include "output/output.h"
#include "output/output_file.h"
#include "tool_error.h"

namespace tarnel {
namespace {

// libsndfile's virtual I/O over a growing byte vector.
struct MemoryFile {
    std::vector<uint8_t> bytes;
    sf_count_t position = 0;

    static sf_count_t length(void* self) { return sf_count_t(static_cast<MemoryFile*>(self)->bytes.size()); }
    // Moves the position without checking it against the contents; read and write deal with a
    // position past the end.
    static sf_count_t seek(sf_count_t offset, int whence, void* self) {
        auto* file = static_cast<MemoryFile*>(self);
        sf_count_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? file->position : sf_count_t(file->bytes.size());
        file->position = base + offset;
        return file->position;
    }
    static sf_count_t read(void* data, sf_count_t count, void* self) {
        auto* file = static_cast<MemoryFile*>(self);
        // Clamped at zero: with 44 bytes held and the position at 50, the difference is -6 and
        // nothing is read.
        sf_count_t available = std::max<sf_count_t>(0, sf_count_t(file->bytes.size()) - file->position);
        count = std::min(count, available);
        std::memcpy(data, file->bytes.data() + file->position, size_t(count));
        file->position += count;
        return count;
    }
    static sf_count_t write(const void* data, sf_count_t count, void* self) {
        auto* file = static_cast<MemoryFile*>(self);
        size_t end = size_t(file->position + count);
        // Grows only when the write passes the end, so going back to overwrite earlier bytes keeps
        // what follows them. With 100 bytes held, writing 4 at position 40 leaves the size at 100;
        // at position 98 it becomes 102.
        if (end > file->bytes.size()) file->bytes.resize(end);
        std::memcpy(file->bytes.data() + file->position, data, size_t(count));
        file->position += count;
        return count;
    }
    static sf_count_t tell(void* self) { return static_cast<MemoryFile*>(self)->position; }
};

// The output file is opened on construction, so a path that cannot be created fails before any
// audio is collected. Nothing reaches it until finish().
class WavOutput : public Output {
public:
    WavOutput(const std::string& path, const StreamFormat& format) : file_(path), sampleRate_(format.sampleRate) {}
    void writeAudio(const int16_t* samples, size_t count) override { samples_.insert(samples_.end(), samples, samples + count); }
    void finish() override {
        SF_VIRTUAL_IO io = {MemoryFile::length, MemoryFile::seek, MemoryFile::read, MemoryFile::write, MemoryFile::tell};
        // libsndfile holds a pointer to this through the callbacks, so it must outlive `sound`.
        MemoryFile memory;
        SF_INFO info = {};
        info.samplerate = sampleRate_;
        // With one channel, the item count that sf_write_short takes and returns is simply the
        // number of samples.
        info.channels = 1;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        SNDFILE* sound = sf_open_virtual(&io, SFM_WRITE, &info, &memory);
        // There is no handle after a failed open; a null one asks libsndfile for the error of that
        // open.
        if (!sound) throw ToolError(file_.path() + ": libsndfile: " + sf_strerror(nullptr));
        sf_count_t written = sf_write_short(sound, samples_.data(), sf_count_t(samples_.size()));
        // Closing completes the header through the callbacks, so `memory` is copied to the file
        // only after this.
        sf_close(sound);
        if (written != sf_count_t(samples_.size())) throw ToolError(file_.path() + ": libsndfile could not write the samples");
        file_.write(memory.bytes.data(), memory.bytes.size());
        file_.close();
    }

private:
    OutputFile file_;
    int sampleRate_;
    std::vector<int16_t> samples_;
};

}  // namespace

std::unique_ptr<Output> openWav(const OutputPlace& place, const StreamFormat& format, OutputKind) {
    return std::make_unique<WavOutput>(place.path, format);
}

}  // namespace tarnel
