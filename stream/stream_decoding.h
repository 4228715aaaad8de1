// Decoding a packet stream with the library, one packet per call: the
// picture rule, the picture times, the flush that releases a B-picture
// stream's last picture, and the instance's picture size. The tool and the
// Python module decode through it. A target of its own (tarnel_decoding),
// so the parsing part of the stream layer stays free of the library.
#pragma once

#include <tarnel/tarnel.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "stream/m4v.h"
#include "stream/packet_stream.h"
#include "stream/picture_clock.h"
#include "stream/picture_loss.h"
#include "stream/picture_size.h"
#include "stream/picture_timeline.h"
#include "stream/picture_tracker.h"

namespace tarnel {

// The library could not create an instance (all in use, no memory) or
// refused one's handle.
struct LibraryError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// What decodes a stream's packets: a library instance, or the parallel
// driver's stand-in for one.
class DecodingInstance {
public:
    virtual ~DecodingInstance() = default;
    virtual DecodeOutput decode(const uint8_t* packet, size_t size) = 0;
    DecodeOutput decode(const std::vector<uint8_t>& packet) { return decode(packet.data(), packet.size()); }
    virtual PictureSize size() const = 0;
    size_t pictureBytes() const { return size().i420Bytes(); }
};

// One library instance, created for one picture size and released with it.
// 0x0 makes an instance that decodes audio only; a size the picture size
// rule refuses throws StreamError.
class LibraryDecoder : public DecodingInstance {
public:
    explicit LibraryDecoder(PictureSize size);
    ~LibraryDecoder() override;
    LibraryDecoder(const LibraryDecoder&) = delete;
    LibraryDecoder& operator=(const LibraryDecoder&) = delete;

    // Calls on one instance must not overlap.
    DecodeOutput decode(const uint8_t* packet, size_t size) override;
    using DecodingInstance::decode;

    PictureSize size() const override { return size_; }
    // Decodes so far: what a picture pointer points at is current while this has not moved on.
    uint64_t decodes() const { return decodes_; }

private:
    int32_t handle_ = -1;
    PictureSize size_;
    std::atomic<uint64_t> decodes_{0};
};

struct DecodedStep {
    std::shared_ptr<const Packet> packet;  // null for a flush packet of the decoder's own
    size_t index;  // the packet's; for a flush, the count of packets before it
    bool rejected;
    bool newPicture;  // output.picture is a new picture, of instance()'s size
    bool corrupted;   // that picture was decoded from references a loss spoiled (PictureTracker)
    bool videoDamaged;  // this packet's video is damaged inside
    const char* videoDamageSeenBy;  // then what saw it: kSeenByTheDecoder (videoStoppedInsideVop) or kSeenByLibavcodec
    std::optional<StreamTime> time;  // a new picture's display time on the stream's timeline (PictureTimeline)
    std::optional<StreamTime> duration;  // how long it is shown, as far as known
    std::optional<PictureTracker::Coding> coding;  // a new picture's VOP and the packet that held it
    DecodeOutput output;
    std::shared_ptr<const void> buffers;  // holds what output points at for as long as it is kept
};

struct StreamDecodingOptions {
    std::string name;  // the file, as messages name it
    // The instance's picture size for the whole stream; a picture of a
    // larger VOL is decoded but not handed out. Unset: each VOL's size, a
    // VOL of another size re-creating the instance after a flush of the
    // picture the old one holds; before the first VOL the instance decodes
    // audio only and video there gives nothing. A size, or a VOL's, that
    // the picture size rule refuses throws StreamError with its refusal.
    std::optional<PictureSize> size;
    // Each VOL header with a picture size, before its packet is decoded.
    std::function<void(const m4v::VolHeader& vol, const Packet& packet)> onVol;
    // The instance's size from packet `packetIndex` on: at the start with
    // `size`, and at each VOL that changes it.
    std::function<void(PictureSize size, const std::optional<m4v::VolHeader>& vol, size_t packetIndex)>
        onPictureSize;
    // The decoder for each picture size; unset: a library instance.
    std::function<std::shared_ptr<DecodingInstance>(PictureSize size)> makeDecoder;
    // Packets libavcodec's second look (video_check.h) found damaged video
    // in, beyond what the library's decoder shows.
    std::function<bool(size_t packetIndex)> damagedByLibavcodec;
};

// The decoding of one packet stream, packet by packet in file order, by one
// instance (StreamDecoding) or by several at once (ParallelStreamDecoding):
// the same steps either way.
class PacketStreamDecoding {
public:
    virtual ~PacketStreamDecoding() = default;
    // The next decoded packet or flush; false at the end. DamagedStream
    // from the read function is thrown after the flush it ends the stream with.
    virtual bool next(DecodedStep& step) = 0;
    // Packets decoded, and those whose video came before any VOL with a
    // size, as of the last step next() gave.
    virtual size_t packets() const = 0;
    virtual size_t videoBeforeVol() const = 0;
    virtual size_t losses() const = 0;  // damage that took packets with it (LossWatch)
    // The picture size of the last step's instance.
    virtual PictureSize pictureSize() const = 0;
    // Called from the read function: runs `event` on next()'s thread before
    // it gives the step that the read is for, so a reader's reports keep
    // their place among the steps.
    virtual void defer(std::function<void()> event) = 0;
};

class StreamDecoding : public PacketStreamDecoding {
public:
    // `read` gives the packets in file order (false at the end) and may
    // throw DamagedStream; `first` is the first packet, already read.
    StreamDecoding(std::function<bool(Packet&)> read, std::shared_ptr<Packet> first, StreamDecodingOptions options);

    bool next(DecodedStep& step) override;

    const std::shared_ptr<DecodingInstance>& instance() const { return instance_; }
    size_t packets() const override { return decoded_; }
    size_t videoBeforeVol() const override { return videoBeforeVol_; }
    size_t losses() const override { return losses_; }
    PictureSize pictureSize() const override { return instance_->size(); }
    void defer(std::function<void()> event) override { event(); }

private:
    bool flush(DecodedStep& step);
    // Whether the instance hands out a picture `vol` coded.
    bool fits(const std::optional<m4v::VolHeader>& vol) const;
    void start(PictureSize size, const std::optional<m4v::VolHeader>& vol, size_t packetIndex);

    std::function<bool(Packet&)> read_;
    StreamDecodingOptions options_;
    std::shared_ptr<Packet> packet_;
    std::shared_ptr<DecodingInstance> instance_;
    PictureTracker tracker_;
    PictureTimeline timeline_;
    LossWatch lossWatch_;
    std::optional<m4v::PayloadScan> scan_;  // of the pending packet
    std::optional<PictureSize> newSize_;  // the pending packet's VOL changes the size, once flushed
    bool pending_ = true;  // packet_ is read, not yet decoded
    bool finished_ = false;
    size_t decoded_ = 0;
    size_t videoBeforeVol_ = 0;
    size_t losses_ = 0;
    uint32_t lastTag_ = 0;
    std::exception_ptr pendingError_;
};

// info's PacketDecoder: decodes the reader's packets with the library as
// StreamDecoding does, each VOL's size taking over, and hands each to
// `each` with what saw damage inside its video (DecodedStep), or nullptr.
// `damagedByLibavcodec` as StreamDecodingOptions has it. Where the
// library cannot decode (a picture size it does not take, no instance
// free), the rest is handed on undecoded. DamagedStream from the reader
// comes through.
void decodeEachPacket(PacketReader& reader, const std::string& name,
                      const std::function<void(const Packet&, const char* videoDamageSeenBy)>& each,
                      const std::function<bool(size_t packetIndex)>& damagedByLibavcodec = {});

}  // namespace tarnel
