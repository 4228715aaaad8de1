// One packet stream decoded by several library instances at once, with the
// same steps, in the same order, as one instance gives them (StreamDecoding).
//
// A reading thread reads the file and runs the stream's rules ahead over
// it (sizes, flushes, which packets go to the video decoder), decoding each
// packet's audio on an audio-only instance, and cuts the stream into
// parts, each starting at a packet that holds one I-VOP alone. Worker
// threads decode the parts' video, each part on an instance of its own,
// primed with the VOL headers before it. A part goes on past its end until
// the next part's pictures no longer depend on what came before that
// part's I-VOP: in a stream with B-pictures, until the next packet with a
// reference VOP, the B-VOPs before it needing the previous part's last
// reference. The caller's thread runs the stream's rules itself, a
// StreamDecoding whose decodes are those the workers made, each picture
// copied out of the instance whose state there is one instance's, so every
// step, time, count and callback is the single-instance one.
//
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "stream/stream_decoding.h"

namespace tarnel {

// The CPUs this process may run on (its affinity mask), at least 1.
unsigned availableCpus();

// Threads a front end asks for: 0 means availableCpus(). Capped so that
// the instances it needs leave most of the library's table free.
unsigned decodingThreads(unsigned requested);

struct ParallelDecodingOptions {
    unsigned threads = 2;  // instances decoding video at once, at least 2
    // Packet bytes a part holds before it ends at the next I-VOP it may
    // start a part at; 0: the file's size over 4 parts per thread, at most
    // kMaxPartBytes.
    size_t partBytes = 0;
    uint64_t fileSize = 0;  // for the default partBytes
    // Decoded pictures held ahead of the caller at most; 0: 64 MiB per thread.
    size_t aheadBytes = 0;

    static constexpr size_t kMaxPartBytes = size_t(8) << 20;
};

class ParallelStreamDecoding : public PacketStreamDecoding {
public:
    // As StreamDecoding's. `read` runs on the reading thread, which starts
    // at the first next(); onVol and onPictureSize run on next()'s thread,
    // in their places among the steps.
    ParallelStreamDecoding(std::function<bool(Packet&)> read, std::shared_ptr<Packet> first,
                           StreamDecodingOptions options, ParallelDecodingOptions parallel);
    ~ParallelStreamDecoding() override;  // stops and joins the threads
    ParallelStreamDecoding(const ParallelStreamDecoding&) = delete;
    ParallelStreamDecoding& operator=(const ParallelStreamDecoding&) = delete;

    bool next(DecodedStep& step) override;
    size_t packets() const override;
    size_t videoBeforeVol() const override;
    size_t losses() const override;
    PictureSize pictureSize() const override;
    void defer(std::function<void()> event) override;

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
    std::unique_ptr<StreamDecoding> decoding_;  // on the caller's thread, with the decodes the others make
};

// The entry point for front ends: one instance in file order for threads
// <= 1, else several at once. `fileSize` sizes the parts.
std::unique_ptr<PacketStreamDecoding> openStreamDecoding(std::function<bool(Packet&)> read,
                                                         std::shared_ptr<Packet> first, StreamDecodingOptions options,
                                                         unsigned threads, uint64_t fileSize);

}  // namespace tarnel
