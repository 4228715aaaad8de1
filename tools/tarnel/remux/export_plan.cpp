/*
 * Builds one timeline for the joined inputs from their packets, without writing media. For each
 * input, planExport() feeds packets in order to an InputPlanner, which opens sections, saves
 * resume points and places pictures in the shared plan. An input is skimmed first; if that meets
 * damage, its entries are dropped and it is planned again from whole packets. The end of one input
 * is the earliest start of the next. Section and resume point numbers count across the whole plan,
 * not per input.
 */
#include "remux/export_plan.h"

#include <algorithm>

#include "remux/video_track.h"
#include "stream/packet_skim.h"
#include "stream/packet_stream.h"
#include "stream/picture_loss.h"

namespace tarnel {
namespace {

// One packet as the planner sees it: the header and as much of the video
// as was read.
struct PlannedPacket {
    size_t index;
    uint64_t offset;
    // Borrowed from the packet being read, like the video pointer, so it must not be kept after
    // add() returns.
    const PacketHeader& header;
    const uint8_t* video;
    size_t videoBytes;
};

int64_t micros(const StreamTime& time) { return time.rescaled(kMicrosPerSecond); }

// Packets read whole at the start of each input, where packed B-VOPs show.
constexpr size_t kPackedProbePackets = 32;

// Follows one input's packets as remux does, section by section.
class InputPlanner {
public:
    InputPlanner(ExportPlan& plan, size_t input, int64_t offset, const PlanOptions& options)
        : plan_(plan), input_(input), options_(options), sectionOffset_(offset) {}

    // The order matters: a section or resume point is recorded with the clocks as they stand
    // before the packet, and follow() then counts the packet itself. A packet with a layout
    // problem changes nothing.
    void add(const PlannedPacket& packet) {
        if (packetLayoutProblem(packet.header)) return;
        m4v::PayloadScan scan = m4v::scanPayload(packet.video, packet.videoBytes, vol_);
        auto payloadVol = sizedVol(scan);
        // A VOL that repeats the current size stays in the section; going from 640x480 to 320x240
        // opens a new one. The first size seen after leading audio does not, as size_ is still
        // unset.
        if (!section_ || (payloadVol && size_ && (payloadVol->width != size_->width || payloadVol->height != size_->height)))
            startSection(packet, payloadVol);
        if (payloadVol) {
            size_ = PictureSize{payloadVol->width, payloadVol->height};
            vol_ = payloadVol;
        }
        bool intra = std::any_of(scan.vops.begin(), scan.vops.end(),
                                 [](const m4v::Vop& vop) { return vop.type == m4v::VopType::I; });
        // An I-VOP in a section's first packet gives that packet a second resume point, now with
        // the packet's own VOL.
        if (intra) resumeHere(packet);
        follow(packet, scan);
    }

    void resumeAtNextTags() { tags_.resumeAtNextTags(); }
    // Whether a payload held a B-VOP right behind a reference VOP (libxvid's
    // packed B-frames), which only the whole payload shows.
    bool packsVops() const { return packsVops_; }

    int64_t finish() {
        closeSection();
        return inputEnd_;
    }

private:
    // Looked up by index on each call, because adding sections may move the vector's elements.
    // section_ must be set.
    TimingSection& section() { return plan_.sections[*section_]; }

    // Closes the running section and resets the clocks. With audio, 16000 samples at 8000 Hz in a
    // section at 2000000 start the next one at 4000000, even if the last picture ends later.
    void startSection(const PlannedPacket& packet, const std::optional<m4v::VolHeader>& payloadVol) {
        if (section_) {
            closeSection();
            // The new size's file starts where the audio stands, or after the
            // last picture without audio.
            sectionOffset_ = options_.codec ? section().offsetMicros +
                                                  micros(StreamTime{audioSamples_, options_.codec->sampleRate})
                                            : videoEnd_;
        }
        plan_.sections.push_back({input_, packet.index, sectionOffset_, std::nullopt, PictureTimeline(), sectionOffset_});
        section_ = plan_.sections.size() - 1;
        clock_ = PictureClock();
        tags_ = TagClock();
        tracker_ = PictureTracker();
        // Without a VOL here, video is passed over until one arrives, since VOP times cannot be
        // worked out without it.
        clockVol_ = payloadVol;
        audioSamples_ = 0;
        references_ = ReferenceChain();
        videoEnd_ = sectionOffset_;
        lastStep_ = 0;
        resumeHere(packet);
    }

    void closeSection() {
        if (!section_) return;
        int64_t audioEnd = options_.codec ? section().offsetMicros +
                                                micros(StreamTime{audioSamples_, options_.codec->sampleRate})
                                          : section().offsetMicros;
        // A picture shown until 3040000 outlasts audio that ends at 3000000, so the section ends
        // at 3040000.
        section().endMicros = std::max(audioEnd, videoEnd_);
        inputEnd_ = std::max(inputEnd_, section().endMicros);
    }

    void resumeHere(const PlannedPacket& packet) {
        plan_.resumePoints.push_back(
            {*section_, packet.index, packet.offset, clock_, vol_, audioSamples_, tags_, tracker_});
        size_t point = plan_.resumePoints.size() - 1;
        // The first point of a section replaces the reference points of the one before, so no
        // picture is decoded from across a section border.
        if (plan_.resumePoints.size() == 1 || plan_.resumePoints[point - 1].section != *section_) {
            lastReferenceFrom_ = previousReferenceFrom_ = point;  // decoding may start at the section's start
        }
        intraPoint_ = point;
    }

    // Audio is counted last, so the packet's pictures and its tag are set against the samples
    // ahead of it.
    void follow(const PlannedPacket& packet, const m4v::PayloadScan& scan) {
        const AudioCodecInfo* codec = options_.codec;
        bool carriesAudio = codec && audioCodecByCode(packet.header.audioCodec) == codec &&
                            packet.header.leadingChunks + packet.header.trailingChunks > 0;
        bool hasVideo = clockVol_ || scan.vol;
        if (options_.millisecondTags) {
            bool picture = hasVideo && packet.videoBytes && tracker_.yieldsPicture(scan, packet.video);
            std::optional<StreamTime> audio;
            if (codec && packet.header.leadingChunks + packet.header.trailingChunks > 0)
                audio = StreamTime{audioSamples_, codec->sampleRate};
            tags_.follow(packet.index, packet.header.tag, picture ? tracker_.pictureTime() : std::nullopt, audio);
        }
        if (hasVideo && packet.videoBytes) {
            if (auto vol = sizedVol(scan)) clockVol_ = vol;
            for (size_t i = 0; i < scan.vops.size(); ++i) {
                // Packed means no bytes between the two: a P-VOP ending at byte 900 with a B-VOP
                // starting at 900. Once seen, the flag stays set for the input.
                if (i > 0 && scan.vops[i].type == m4v::VopType::B && scan.vops[i - 1].type != m4v::VopType::B &&
                    scan.vops[i - 1].end == scan.vops[i].offset)
                    packsVops_ = true;
                addVop(packet, scan.vops[i]);
            }
        }
        if (carriesAudio) audioSamples_ += packetAudioSamples(packet.header, *codec);
    }

    void addVop(const PlannedPacket& packet, const m4v::Vop& vop) {
        // The clock follows VOPs that are dropped below too, so that its state takes in the whole
        // stream.
        StreamTime time = clock_.follow(vop, *clockVol_);
        if (vop.type == m4v::VopType::NotCoded) return;
        bool reference = vop.type != m4v::VopType::B;
        // A VOP whose reference the stream never had is not a picture: remux leaves it out.
        if (references_.follow(vop.type) == PictureState::Missing) return;
        // A P-VOP decodes from its last reference's point, an I-VOP from its own, and a B-VOP from
        // the older of its two references. With I-VOPs at points 4 and 7, a B-VOP right after the
        // second one needs point 4; after one more P-VOP, B-VOPs need just point 7.
        size_t decodeFrom = lastReferenceFrom_;
        if (vop.type == m4v::VopType::I) decodeFrom = intraPoint_;
        if (vop.type == m4v::VopType::B) decodeFrom = previousReferenceFrom_;
        if (reference) {
            previousReferenceFrom_ = lastReferenceFrom_;
            lastReferenceFrom_ = decodeFrom;
        }
        if (!section().firstPicture) section().firstPicture = time;
        // Without tags, the first picture at its packet's place in the audio, as remux places it.
        const StreamTime audioBefore =
            options_.codec ? StreamTime{audioSamples_, options_.codec->sampleRate} : StreamTime{};
        int64_t at = options_.millisecondTags ? section().offsetMicros + micros(tags_.pictureTime(time))
                                              : section().offsetMicros + micros(section().timeline.place(time, audioBefore));
        plan_.pictures.push_back({*section_, packet.index, vop.type, at, decodeFrom});
        const m4v::VolHeader& vol = *clockVol_;
        // How long the picture lasts: an increment of 1 at resolution 25 gives 40000. Without a
        // fixed increment it is the last forward step between pictures, and 40000 until there is
        // one.
        int64_t step = vol.fixedTimeIncrement > 0
                           ? micros(StreamTime{vol.fixedTimeIncrement, vol.timeIncrementResolution})
                           : lastStep_ > 0 ? lastStep_ : kMicrosPerSecond / 25;
        if (lastPicture_ && at > *lastPicture_) lastStep_ = at - *lastPicture_;
        lastPicture_ = at;
        // B-VOPs arrive after a picture shown later than they are, so the end must not move back.
        videoEnd_ = std::max(videoEnd_, at + step);
    }

    ExportPlan& plan_;
    size_t input_;
    const PlanOptions& options_;
    int64_t sectionOffset_;
    std::optional<size_t> section_;
    std::optional<m4v::VolHeader> vol_;       // the scans' context
    std::optional<m4v::VolHeader> clockVol_;  // the pictures' clock's
    std::optional<PictureSize> size_;
    PictureClock clock_;
    TagClock tags_;
    PictureTracker tracker_;
    int64_t audioSamples_ = 0;
    ReferenceChain references_;
    bool packsVops_ = false;
    size_t intraPoint_ = 0, lastReferenceFrom_ = 0, previousReferenceFrom_ = 0;
    std::optional<int64_t> lastPicture_;
    int64_t lastStep_ = 0;
    int64_t videoEnd_ = 0;
    int64_t inputEnd_ = 0;
};

}  // namespace

ExportPlan planExport(const std::vector<std::string>& inputs, const PlanOptions& options) {
    ExportPlan plan;
    int64_t end = 0;
    for (size_t input = 0; input < inputs.size(); ++input) {
        // A known start can open a gap but not an overlap: with the previous end at 10 s, a start
        // of 12 s leaves 2 s empty, and one of 9 s becomes 10 s.
        int64_t offset = end;
        if (input < options.startMicros.size() && options.startMicros[input])
            offset = std::max(offset, *options.startMicros[input]);
        // A damaged file is planned from all its bytes, as remux reads it.
        const size_t sections = plan.sections.size(), points = plan.resumePoints.size(),
                     pictures = plan.pictures.size();
        InputPlan summary{inputs[input], 0, true, offset, offset};
        {
            InputPlanner planner(plan, input, offset, options);
            PacketSkimmer skimmer(inputs[input]);
            SkimmedPacket skimmed;
            // The first packets are read whole, to see whether the stream
            // packs B-VOPs behind reference VOPs; such a stream is read
            // whole throughout, the others by their heads.
            skimmer.setVideoBytes(SIZE_MAX);
            while (skimmer.next(skimmed)) {
                planner.add({skimmed.index, skimmed.offset, skimmed.header, skimmed.videoHead.data(),
                             skimmed.videoHead.size()});
                // The setting is for the next packet, hence the + 1: after packet 30, packet 31 is
                // still read whole, and packet 32 is the first read by its head.
                const bool whole = planner.packsVops() || skimmed.index + 1 < kPackedProbePackets;
                skimmer.setVideoBytes(whole ? SIZE_MAX : kSkimmedVideoBytes);
                summary.packets = skimmed.index + 1;
            }
            plan.bytesRead += skimmer.bytesRead();
            summary.skimmed = !skimmer.damaged();
            if (summary.skimmed) summary.endMicros = std::max(offset, planner.finish());
        }
        // Damage may show as late as the last packet, so the entries of this input are cut off and
        // a fresh planner starts with clean clocks. bytesRead keeps the skim's share, as that was
        // read too.
        if (!summary.skimmed) {
            plan.sections.resize(sections);
            plan.resumePoints.resize(points);
            plan.pictures.resize(pictures);
            InputPlanner planner(plan, input, offset, options);
            PacketReader reader(inputs[input]);
            reader.onDamage = [&](const DamagedRange&) { planner.resumeAtNextTags(); };
            Packet packet;
            while (reader.next(packet)) {
                planner.add({packet.index, packet.offset, packet.header, packet.video(),
                             size_t(packet.header.videoLength)});
                summary.packets = packet.index + 1;
            }
            plan.bytesRead += reader.fileSize();
            // finish() returns 0 when no packet opened a section; the maximum keeps such an input
            // at its offset.
            summary.endMicros = std::max(offset, planner.finish());
        }
        end = summary.endMicros;
        plan.inputs.push_back(summary);
    }
    return plan;
}

}  // namespace tarnel
