/*
 * Decodes a packet stream one step at a time and joins each output with what the loss watch, the
 * picture tracker and the timeline make of the same packet. StreamDecoding::next() reads a packet,
 * scans it once, changes the instance if its VOL has another size, and decodes it; pending_, scan_
 * and newSize_ carry a packet over to the next call when a flush step has to go out before it.
 * decodeEachPacket() runs on top of this and falls back to plain reading when the library cannot
 * go on.
 */
#include "stream/stream_decoding.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace tarnel {

LibraryDecoder::LibraryDecoder(PictureSize size) : size_(size) {
    // The picture size rule refuses 0x0 as well, so the audio-only instance is let through by
    // name.
    if (size != PictureSize{0, 0} && size.refusal()) throw StreamError(*size.refusal());
    Initial();
    const int32_t dimensions[2] = {size.width, size.height};
    // A throw here skips the destructor, so Release() is not called for a handle that was never
    // created.
    if (Create(&handle_, dimensions) != kTarnelOk)
        throw LibraryError("the library could not create a decoder for " + size.text() + ": all " +
                           std::to_string(kMaxDecoders) + " instances are in use, or memory ran out");
}

LibraryDecoder::~LibraryDecoder() { Release(handle_); }

DecodeOutput LibraryDecoder::decode(const uint8_t* packet, size_t size) {
    DecodeOutput output;
    // Longer input cannot matter: the library rejects any declared length past kMaxPacketLength.
    int32_t length = int32_t(std::min<size_t>(size, std::numeric_limits<int32_t>::max()));
    if (Decode(handle_, packet, length, &output) != kTarnelOk) throw LibraryError("the library refused the decoder handle");
    ++decodes_;
    return output;
}

StreamDecoding::StreamDecoding(std::function<bool(Packet&)> read, std::shared_ptr<Packet> first,
                               StreamDecodingOptions options)
    : read_(std::move(read)), options_(std::move(options)), packet_(std::move(first)) {
    // Checked before any instance is made, so that the message names the file and a decoder from
    // makeDecoder falls under the same rule.
    if (options_.size && options_.size->refusal()) throw StreamError(options_.name + ": " + *options_.size->refusal());
    start(firstInstanceSize(options_.size), std::nullopt, 0);
}

// Instance and tracker change together, because the references and the held picture belong to the
// old decoder. The timeline and the loss watch run on across instances.
void StreamDecoding::start(PictureSize size, const std::optional<m4v::VolHeader>& vol, size_t packetIndex) {
    instance_ = options_.makeDecoder ? options_.makeDecoder(size) : std::make_shared<LibraryDecoder>(size);
    tracker_ = tracker_.forNextPart();
    if (size.known() && options_.onPictureSize) options_.onPictureSize(size, vol, packetIndex);
}

bool StreamDecoding::fits(const std::optional<m4v::VolHeader>& vol) const {
    // The library decodes but does not output pictures larger than its instance.
    const PictureSize size = instance_->size();
    // A 352x288 instance given a 640x480 VOL still decodes, but its pictures are not reported as
    // new; a 0x0 instance never has one to report.
    return size.known() && (!vol || (vol->width <= size.width && vol->height <= size.height));
}

// Feeds the first I-VOP again, so the step describes the held picture that comes out, not the VOP
// put in. The tracker is not told of the extra VOP, which is why a flush is only made when the
// stream ends or the instance is about to be replaced.
bool StreamDecoding::flush(DecodedStep& step) {
    auto video = tracker_.flushVideo();
    if (!video) return false;
    step.packet = nullptr;
    step.index = decoded_;
    step.output = instance_->decode(videoOnlyPacket(*video, lastTag_));
    step.rejected = step.output.picture == nullptr;
    step.newPicture = !step.rejected && fits(tracker_.heldPictureVol());
    step.corrupted = step.newPicture && tracker_.heldPictureCorrupted();
    step.videoDamaged = false;
    step.videoDamageSeenBy = nullptr;
    step.coding = step.newPicture ? tracker_.heldPictureCoding() : std::nullopt;
    step.time = step.newPicture ? std::optional(timeline_.place(*tracker_.heldPictureTime(), step.coding->audioBefore))
                                : std::nullopt;
    step.duration = step.newPicture ? tracker_.pictureDuration() : std::nullopt;
    step.buffers = instance_;
    return true;
}

bool StreamDecoding::next(DecodedStep& step) {
    if (finished_) {
        // Cleared as it is thrown: the error comes out once, and later calls return false.
        if (pendingError_) std::rethrow_exception(std::exchange(pendingError_, nullptr));
        return false;
    }
    // pending_ starts true, so the first packet, read by the caller, is decoded without a read.
    if (!pending_) {
        // The caller may still hold the previous packet; otherwise its buffer is reused.
        if (packet_.use_count() > 1) packet_ = std::make_shared<Packet>();
        bool more;
        try {
            more = read_(*packet_);
        } catch (const DamagedStream&) {
            // Kept until the flush step has gone out, so the last held picture is not lost to the
            // damage.
            pendingError_ = std::current_exception();
            more = false;
        }
        if (!more) {
            finished_ = true;
            // With finished_ set, the inner call only throws the kept error or returns false, so
            // it goes no deeper.
            return flush(step) || next(step);
        }
        pending_ = true;
    }
    const Packet& packet = *packet_;
    // After a flush the same packet comes by a second time with both set; going in again would
    // count its loss and report its VOL twice.
    if (!scan_ && !newSize_) {
        // First look at the packet: its VOL may change the size, which first flushes the old instance.
        if (!packetLayoutProblem(packet.header))
            scan_ = tracker_.scan(packet.video(), size_t(packet.header.videoLength));
        // A packet with a bad layout is followed too, with an empty scan, since its tag still
        // counts for the steps between tags.
        if (lossWatch_.follow(packet.header, scan_.value_or(m4v::PayloadScan{}), packet.skippedBefore)) {
            ++losses_;
            tracker_.noteLoss();
        }
        const auto& vol = scan_ ? scan_->vol : std::nullopt;
        if (vol && vol->width > 0 && vol->height > 0) {
            if (options_.onVol) options_.onVol(*vol, packet);
            PictureSize volSize{vol->width, vol->height};
            if (volSize.refusal())
                throw StreamError(options_.name + ": packet " + std::to_string(packet.index) + ": " + *volSize.refusal());
            newSize_ = instanceSizeAtVol(options_.size, instance_->size(), volSize);
            if (newSize_ && flush(step)) return true;
        }
    }
    // Going from 352x288 to 640x480, one call gives the old instance's flush and the next starts
    // the new one and decodes the waiting packet; with nothing held, both happen in one call.
    // newSize_ is only set from a VOL, so scan_->vol is there.
    if (newSize_) start(*std::exchange(newSize_, std::nullopt), scan_->vol, packet.index);
    const PictureSize size = instance_->size();
    if (!size.known() && packet.header.videoLength > 0 && scan_) ++videoBeforeVol_;

    step.packet = packet_;
    step.index = packet.index;
    step.output = instance_->decode(packet.bytes);
    step.rejected = step.output.picture == nullptr;
    // The audio clock is read before addAudio() moves it, or the picture would sit after its own
    // packet's audio. The mark has to come before yieldsPicture(), which copies it into the
    // picture's coding.
    tracker_.markPayload(packet.index, packet.offset, timeline_.audioBefore());
    timeline_.addAudio(packet.header);
    step.videoDamageSeenBy = nullptr;
    // The library's own finding comes first; libavcodec's is asked for only when the decoder
    // noticed nothing.
    if (!step.rejected && scan_ && videoStoppedInsideVop(*scan_, step.output.videoRead))
        step.videoDamageSeenBy = kSeenByTheDecoder;
    else if (!step.rejected && options_.damagedByLibavcodec && options_.damagedByLibavcodec(packet.index))
        step.videoDamageSeenBy = kSeenByLibavcodec;
    step.videoDamaged = step.videoDamageSeenBy != nullptr;
    // The tracker comes before fits(), so a picture too large to hand out still counts as a
    // reference. A rejected packet leaves the tracker as it was.
    step.newPicture = !step.rejected && scan_ && tracker_.yieldsPicture(*scan_, packet.video(), step.videoDamaged) &&
                      fits(tracker_.pictureVol());
    step.corrupted = step.newPicture && tracker_.pictureCorrupted();
    step.coding = step.newPicture ? tracker_.pictureCoding() : std::nullopt;
    step.time = step.newPicture ? std::optional(timeline_.place(*tracker_.pictureTime(), step.coding->audioBefore))
                                : std::nullopt;
    step.duration = step.newPicture ? tracker_.pictureDuration() : std::nullopt;
    step.buffers = instance_;
    lastTag_ = packet.header.tag;
    ++decoded_;
    scan_.reset();
    pending_ = false;
    return true;
}

void decodeEachPacket(PacketReader& reader, const std::string& name,
                      const std::function<void(const Packet&, const char* videoDamageSeenBy)>& each,
                      const std::function<bool(size_t packetIndex)>& damagedByLibavcodec) {
    auto first = std::make_shared<Packet>();
    if (!reader.next(*first)) return;
    size_t handed = 0;  // packets given to `each`
    std::shared_ptr<const Packet> pending = first;  // the last one read
    try {
        StreamDecodingOptions options;
        options.name = name;
        options.damagedByLibavcodec = damagedByLibavcodec;
        StreamDecoding decoding(
            [&](Packet& packet) {
                const bool more = reader.next(packet);
                // A copy, so that a packet on which decoding throws before giving its step can
                // still be handed on.
                if (more) pending = std::make_shared<Packet>(packet);
                return more;
            },
            first, options);
        DecodedStep step;
        while (decoding.next(step)) {
            if (!step.packet) continue;
            each(*step.packet, step.videoDamageSeenBy);
            handed = step.packet->index + 1;
        }
        return;
    } catch (const DamagedStream&) {
        // Damage that ends the stream goes to the caller and is not taken for a decoder that
        // cannot go on.
        throw;
    } catch (const std::runtime_error&) {
        // The library cannot go on (StreamError, LibraryError): the rest is read only.
    }
    // If packets 0 to 4 were handed on and packet 5's VOL is refused, handed is 5 and packet 5
    // goes out here, undecoded. The comparison keeps a packet already given from going out twice.
    if (pending->index >= handed) each(*pending, nullptr);
    Packet packet;
    while (reader.next(packet)) each(packet, nullptr);
}

}  // namespace tarnel
