#include "relay/segment_recorder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include "stream/stream_error.h"

namespace tarnel {

SegmentRecorder::SegmentRecorder(std::string folder, std::string prefix, double segmentSeconds)
    : folder_(std::move(folder)), prefix_(std::move(prefix)), segmentSeconds_(segmentSeconds) {
    struct stat info;
    if (stat(folder_.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        throw StreamError(folder_ + ": not a folder");
}

SegmentRecorder::~SegmentRecorder() {
    // Not finished: an error ended the recording; the partial file goes.
    if (file_) {
        std::fclose(file_);
        unlink(partialPath_.c_str());
    }
}

namespace {

std::string utcStamp(std::chrono::system_clock::time_point wallClock) {
    std::time_t seconds = std::chrono::system_clock::to_time_t(wallClock);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%S", &utc);
    return stamp;
}

}  // namespace

void SegmentRecorder::start(const std::string& stamp) {
    finish();
    stamp_ = stamp;
    path_ = folder_ + "/" + prefix_ + "_" + stamp + ".tpk";
    // A file of another recording by that name is kept.
    for (int n = 2; access(path_.c_str(), F_OK) == 0; ++n)
        path_ = folder_ + "/" + prefix_ + "_" + stamp + "-" + std::to_string(n) + ".tpk";
    partialPath_ = path_ + ".partial";
    file_ = std::fopen(partialPath_.c_str(), "wb");
    if (!file_) throw StreamError(partialPath_ + ": cannot create: " + std::strerror(errno));
}

void SegmentRecorder::write(const Packet& packet) {
    const bool entry = entry_.follow(packet);
    const double due = pacer_.due(packet);
    // No two segments start within one second of the wall clock: their
    // names, and the order the names sort in, tell them apart. A stream
    // that comes faster than it plays makes longer segments.
    const std::string stamp = utcStamp(std::chrono::system_clock::now());
    const bool starts = entry && (!file_ || (due - segmentStart_ >= segmentSeconds_ && stamp != stamp_));
    if (starts) {
        start(stamp);
        segmentStart_ = due;
    }
    if (!file_) return;  // nothing can start before the first entry point
    const std::vector<uint8_t> bytes = starts ? entry_.startingBytes(packet) : packet.bytes;
    if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size())
        throw StreamError(partialPath_ + ": write failed: " + std::strerror(errno));
}

void SegmentRecorder::finish() {
    if (!file_) return;
    FILE* file = file_;
    file_ = nullptr;
    const bool written = std::fflush(file) == 0 && fsync(fileno(file)) == 0;
    const int error = errno;
    std::fclose(file);
    if (!written) {
        unlink(partialPath_.c_str());
        throw StreamError(partialPath_ + ": write failed: " + std::strerror(error));
    }
    if (std::rename(partialPath_.c_str(), path_.c_str()) != 0)
        throw StreamError(path_ + ": cannot rename: " + std::strerror(errno));
    std::fprintf(stderr, "tarnel relay: recorded %s\n", path_.c_str());
}

}  // namespace tarnel
