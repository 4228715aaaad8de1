// tarnel remux: a packet stream file to Matroska, MP4 or QuickTime, the
// video copied picture for picture, the audio copied or as exact PCM.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>

#include "commands.h"
#include "output/numbered_path.h"
#include "progress.h"
#include "remux/audio_track.h"
#include "remux/container_file.h"
#include "remux/export_plan.h"
#include "remux/export_range.h"
#include "remux/manifest.h"
#include "remux/time_track.h"
#include "remux/video_track.h"
#include "remux_file.h"
#include "stream/audio_codec.h"
#include "stream/byte_source.h"
#include "stream/packet_stream.h"
#include "stream/picture_tracker.h"
#include "stream/video_check.h"
#include "stream_decoder.h"
#include "tool_error.h"
#include "stream/wall_clock.h"

extern "C" {
#include <libavutil/log.h>
}

namespace tarnel {
namespace {

// Tells apart just the two names it tests; anything else is labelled QuickTime, so a further
// container would need its own case here.
const char* containerLabel(const AVOutputFormat* format) {
    std::string name = format->name;
    return name == "matroska" ? "Matroska" : name == "mp4" ? "MP4" : "QuickTime";
}

// Copy where the container holds the codec as it is (G.721 is left out:
// other decoders do not give the library's samples), else FLAC, else PCM.
AudioMode chooseAudioMode(const std::string& requested, const AudioCodecInfo& codec, const AVOutputFormat* format,
                          const std::string& path) {
    // Asks about the codec the mode would put in the file, not the one in the stream: with Flac
    // the question is whether the container holds FLAC, whatever the packets carry.
    auto holds = [&](AudioMode mode) { return containerHolds(format, containerAudioCodec(codec, mode)); };
    if (requested.empty()) {
        if (codec.code != kAudioCodecG721 && holds(AudioMode::Copy)) return AudioMode::Copy;
        // Reached for G.721 and for codecs the container can't hold as they are. FLAC is preferred
        // over PCM because it keeps the same samples.
        return holds(AudioMode::Flac) ? AudioMode::Flac : AudioMode::Pcm;
    }
    // Any word but copy and pcm ends up as Flac; the option's IsMember check lets through just
    // copy, pcm and flac, so a new mode must be added in both places.
    AudioMode mode = requested == "copy" ? AudioMode::Copy : requested == "pcm" ? AudioMode::Pcm : AudioMode::Flac;
    // A mode the user asked for is not swapped for another one: the command stops with an error
    // instead, unlike the default above, which falls back.
    if (!holds(mode))
        throw UsageError(path + ": " + containerLabel(format) + " cannot hold " + codec.name + " audio as --audio " +
                        requested + "; try another --audio or container");
    return mode;
}

// What an output file needs to know before its video track can be made. Both members stay empty
// when no VOL with a size was found; a segment opened with that has no video track.
struct StreamStart {
    std::optional<m4v::VolHeader> vol;
    std::vector<uint8_t> headers;  // ahead of the first picture
};

// The file's first VOL header with a picture size, reading until one is
// found, from packet `index` at `offset` on.
StreamStart firstStreamStart(const std::string& path, uint64_t offset = 0, size_t index = 0) {
    // Reads ahead with a reader of its own, so the caller's reader keeps its place and still gives
    // every packet read here.
    PacketReader reader(path);
    if (offset) reader.seek(offset, index);
    Packet packet;
    // A file is searched to its end if need be. A live input gives up after kLiveProbePackets,
    // because waiting for a VOL that may not come would hold back the output.
    for (size_t read = 0; (!reader.live() || read < kLiveProbePackets) && reader.next(packet); ++read) {
        // Checked before the payload pointer and length are used, since both are derived from this
        // header.
        if (packetLayoutProblem(packet.header)) continue;
        const uint8_t* video = packet.video();
        size_t size = size_t(packet.header.videoLength);
        // Scanned with no earlier VOL, so a match means the VOL is in this very payload, and the
        // headers returned with it come from the same bytes.
        if (auto vol = sizedVol(m4v::scanPayload(video, size, std::nullopt))) return {vol, streamHeaders(video, size)};
    }
    return {};
}

// One output file: the pictures of one picture size and the audio beside them.
class OutputSegment {
public:
    // `atZero`: the wall clock at the tracks' 0; `leadMicros`: how long the
    // pictures there to decode from are shown before it.
    OutputSegment(std::unique_ptr<ContainerFile> file, const std::optional<m4v::VolHeader>& vol,
                  const std::vector<uint8_t>& headers, const AudioCodecInfo* codec, AudioMode mode,
                  const RemuxOptions& options, bool live, const std::optional<WallTime>& atZero, int64_t leadMicros)
        : file_(std::move(file)),
          codec_(codec),
          mode_(mode),
          followTags_(options.tag == "ms"),
          atZero_(atZero),
          // Matroska has no edit list: libavformat puts its 0 at the earliest
          // picture, the lead ahead of the tracks' 0.
          fileZero_(atZero && !hidesBeforeZero(file_->format()) ? atZero->plus(-leadMicros) : atZero) {
        if (live) file_->writeAsItArrives();
        // The tracks get the address of this object's own clock, so a segment must not be moved
        // once constructed; remuxInputs keeps it behind a unique_ptr for its whole life. Without
        // millisecond tags they get null.
        const TagClock* tags = followTags_ ? &tagClock_ : nullptr;
        if (vol) video_.emplace(*file_, *vol, headers, tags);
        if (codec) audio_.emplace(*file_, *codec, mode, tags);
        // Kept for comparing with later VOLs: one of a different size makes remuxInputs close this
        // segment and open the next.
        if (vol) size_ = {vol->width, vol->height};
        if (atZero) {
            // Uses the file's 0, not the tracks' 0. With the tracks' 0 at 10:00:07.3 and a lead of
            // 0.5 s, Matroska gets 10:00:06.8, while a container that hides what lies before zero
            // keeps 10:00:07.3.
            file_->setMetadata("creation_time", utcText(*fileZero_));
            if (!options.noTimeTrack) timeTrack_.emplace(*file_);
        }
    }

    // Export: the packets that follow are timed as the plan found them.
    void beginInput(const ExportTiming& timing) {
        // Assigned into the existing member rather than replaced, so the pointer given to the
        // tracks in the constructor stays good. The clock and the tracker must be set together, as
        // add() feeds the picture times of the one to the other.
        tagClock_ = timing.tags;
        tracker_ = timing.tracker;
        if (video_) video_->beginInput(timing.clock, timing.vol, timing.origin, timing.originMicros);
        if (audio_) audio_->beginInput(timing.audioSamples, timing.audioMicros);
        // One span for each call, so the wall-clock cues cover each input of a join separately.
        // The spans are placed relative to atZero_, the clock at the tracks' 0.
        if (timeTrack_ && atZero_) timeTrack_->addSpan(timing.spanBegin, timing.spanEnd, *atZero_);
    }
    // The limit counts from this file's 0, not from the start of the timeline; the caller
    // subtracts the zero first.
    void endAudioAt(int64_t micros) {
        if (audio_) audio_->endAt(micros);
    }
    // Past a cut's last picture: the packet's audio only.
    void addAudio(const Packet& packet) {
        // Codec entries are compared by address, which works as long as audioCodecByCode gives the
        // same entry for the same code. A packet of another codec adds nothing.
        if (audio_ && audioCodecByCode(packet.header.audioCodec) == codec_) audio_->addPacket(packet);
    }
    // Without an audio track the answer is the largest value, so a loop that waits for the audio
    // to reach a cut's end stops at once instead of reading on to the end of the file.
    int64_t audioReachedMicros() const { return audio_ ? audio_->reachedMicros() : INT64_MAX; }

    // The packet, its video scanned with the VOL before it. Returns a jump
    // in the tags it shows.
    std::optional<TagJump> add(const Packet& packet, const m4v::PayloadScan& scan) {
        // The order in here matters: the tag clock is moved on first, then the video is added,
        // then the audio. Both earlier steps read the audio's sample count, which must still be
        // the position ahead of this packet's chunks.
        const uint8_t* video = packet.video();
        size_t size = size_t(packet.header.videoLength);
        std::optional<TagJump> jump;
        if (followTags_) {
            // Asks the tracker whether this payload gives a picture at all; a payload without one
            // passes no picture time to the clock below.
            bool picture = video_ && size && tracker_.yieldsPicture(scan, video);
            std::optional<StreamTime> audio;
            // The position is taken as samples over rate, so 16000 samples at 8000 Hz place this
            // packet's chunks at 2 s. A packet without chunks says nothing about the audio's
            // position.
            if (audio_ && packet.header.leadingChunks + packet.header.trailingChunks > 0)
                audio = StreamTime{audio_->samples(), codec_->sampleRate};
            jump = tagClock_.follow(packet.index, packet.header.tag,
                                    picture ? tracker_.pictureTime() : std::nullopt, audio);
        }
        if (video_ && size) {
            // The first picture at its packet's place in the audio, so that
            // audio ahead of it stays in sync.
            if (audio_ && !followTags_) video_->startAt(StreamTime{audio_->samples(), codec_->sampleRate});
            // Added after startAt, which has to place the track before its first picture goes in.
            video_->addPayload(video, size, scan);
        }
        if (audio_ && audioCodecByCode(packet.header.audioCodec) == codec_) audio_->addPacket(packet);
        // The cues run up to whichever track is further on, so a stretch with just audio or just
        // video gets its times too.
        if (timeTrack_)
            timeTrack_->writeUntil(std::max(video_ ? video_->reachedMicros() : 0, audio_ ? audio_->reachedMicros() : 0));
        return jump;
    }
    // After damage, both clocks take the next tags they meet.
    void resumeAtNextTags() { tagClock_.resumeAtNextTags(); }

    // Completes the file; false, leaving it unwritten, when it got no
    // picture and no audio sample: a container without either is no file a
    // player opens (libavformat cannot read such a Matroska file back).
    bool finish() {
        // Both tracks are finished before the counts are read, so anything they still held back is
        // counted when deciding whether the file is worth keeping. The container itself is
        // finished last, after every track.
        if (video_) video_->finish();
        if (audio_) audio_->finish();
        if (pictures() == 0 && audioSamples() == 0) return false;
        if (timeTrack_) timeTrack_->finish();
        file_->finish();
        return true;
    }

    // Meant for after finish(), when the counts are final. The audio mode is left for the caller
    // to fill in.
    ManifestOutput record() const {
        ManifestOutput output;
        output.path = file_->path();
        output.writtenPath = file_->writtenPath();
        output.pictures = pictures();
        if (video_) {
            output.firstPicture = video_->firstShown();
            output.lastPicture = video_->lastShown();
        }
        // The same clock that went into creation_time, so the manifest and the file's metadata
        // agree even where Matroska's 0 lies ahead of the cut.
        output.atZero = fileZero_;
        if (codec_) {
            // The samples written over the rate: 20000 samples at 8000 Hz are 2.5 s.
            output.audioSeconds = double(audioSamples()) / codec_->sampleRate;
            output.audioCodec = codec_->name;
        }
        output.timeCues = timeTrack_ ? timeTrack_->cues() : 0;
        return output;
    }

    PictureSize size() const { return size_; }
    // The counts read 0 where there is no such track, so callers need not ask whether one exists.
    size_t pictures() const { return video_ ? video_->pictures() : 0; }
    size_t picturesBeforeZero() const { return video_ ? video_->picturesBeforeZero() : 0; }
    int64_t audioSamples() const { return audio_ ? audio_->samples() : 0; }
    const AudioCodecInfo* codec() const { return codec_; }
    AudioMode mode() const { return mode_; }
    const std::string& path() const { return file_->path(); }

private:
    // Declared ahead of the tracks on purpose: members are destroyed in reverse order, so the
    // file, and the tag clock below, outlive the tracks that were given them.
    std::unique_ptr<ContainerFile> file_;
    const AudioCodecInfo* codec_;
    AudioMode mode_;
    // True with --tag ms. Then the tag clock sets the times; otherwise the first picture is placed
    // by the count of audio samples.
    bool followTags_;
    TagClock tagClock_;
    // Follows the picture times in the payloads so that add() can give the tag clock the time a
    // picture carries.
    PictureTracker tracker_;
    std::optional<VideoTrack> video_;
    std::optional<AudioTrack> audio_;
    // Empty when no wall-clock start is known; the file then has neither a creation_time nor a
    // track of times.
    std::optional<WallTime> atZero_;
    std::optional<WallTime> fileZero_;  // the wall clock at the file's 0
    std::optional<TimeTrack> timeTrack_;
    PictureSize size_;
};

// Counts for one whole remuxInputs call, across all its inputs and output files. Its file list
// also sets the numbering: the next file is files.size() + 1.
struct Tally {
    size_t packets = 0;
    size_t rejected = 0;
    size_t pictures = 0;
    size_t picturesBeforeFrom = 0;  // kept for decoding the one at --from
    size_t videoBeforeVol = 0;  // packets whose video came before any VOL header
    size_t damagedRanges = 0;
    uint64_t damagedBytes = 0;
    std::vector<size_t> videoDamaged;  // packets, with --check-video
    // One completed output file, copied out of its segment because the segment is gone by the time
    // the summary is printed. The codec is null for a file without audio.
    struct File {
        std::string path;
        PictureSize size;
        size_t pictures;
        const AudioCodecInfo* codec;
        AudioMode mode;
        int64_t samples;
    };
    std::vector<File> files;
};

// The audio of the files, one entry per run of files with one codec.
std::string audioSummary(const std::vector<Tally::File>& files) {
    std::string text;
    // The step is left out because the inner loop moves the index on; it takes at least the file
    // it starts from, so the outer loop can't stall.
    for (size_t i = 0; i < files.size();) {
        const Tally::File& first = files[i];
        int64_t samples = 0;
        // Neighbouring files join an entry when codec and mode both match. Two mulaw files of
        // 80000 and 40000 samples at 8000 Hz give one entry of 15.00 s, where a changed mode would
        // start a second entry.
        for (; i < files.size() && files[i].codec == first.codec && files[i].mode == first.mode; ++i)
            samples += files[i].samples;
        // Skipped after the run has been consumed, so files without audio are passed over and
        // still separate the runs on each side of them.
        if (!first.codec) continue;
        char line[96];
        std::snprintf(line, sizeof line, "%.2f s of %s audio at %d Hz (%s)", double(samples) / first.codec->sampleRate,
                      first.codec->name, first.codec->sampleRate, audioModeName(first.mode));
        text += (text.empty() ? "" : " and ") + std::string(line);
    }
    return text.empty() ? "no audio" : text;
}

void printSummary(const std::string& input, const Tally& tally) {
    std::string pictures = std::to_string(tally.pictures) + " pictures";
    // One size can speak for the total just when there is one file; with several, each size goes
    // beside its file's name below.
    if (tally.files.size() == 1 && tally.files[0].size.known()) pictures += " of " + tally.files[0].size.text();
    if (tally.picturesBeforeFrom)
        pictures += " (the first " + std::to_string(tally.picturesBeforeFrom) + " before --from, to decode from)";
    const std::string audio = audioSummary(tally.files);
    std::string losses =
        summaryLosses(tally.videoBeforeVol, tally.damagedRanges, tally.damagedBytes, 0, tally.videoDamaged);
    std::string files;
    for (const Tally::File& file : tally.files) {
        files += (files.empty() ? "" : ", ") + file.path;
        if (tally.files.size() > 1)
            files += " (" + std::to_string(file.pictures) + " pictures" +
                     (file.size.known() ? " of " + file.size.text() : "") + ")";
    }
    std::fprintf(stderr, "%s: %zu packets remuxed, %s, %s, %zu rejected packets%s: %s.\n", input.c_str(),
                 tally.packets, pictures.c_str(), audio.c_str(), tally.rejected, losses.c_str(), files.c_str());
}

// What an export adds to a remux: the plan of its timeline, the part
// written, each input's wall-clock start, and what the manifest records.
struct ExportJob {
    ExportPlan plan;
    ExportRange range;
    // One entry for each input, in the same order as plan.inputs, empty where the start is
    // unknown.
    std::vector<std::optional<WallTime>> starts;
    Manifest manifest;

    // The wall clock at `micros` of the timeline, within input `input`.
    std::optional<WallTime> wallAt(size_t input, int64_t micros) const {
        // Timeline positions count from the first input, so the input's own offset comes off
        // first. If an input starts at 10:05:00 and sits 60 s into the timeline, position 75 s is
        // 10:05:15.
        if (!starts[input]) return std::nullopt;
        return starts[input]->plus(micros - plan.inputs[input].offsetMicros);
    }
};

// Turns --from or --to into microseconds on the timeline. Plain times are taken as they are; a
// date and time is measured from the first input's start, so 10:00:07.3 with a start of 10:00:00
// gives 7300000.
int64_t cutMicros(const std::string& text, const std::optional<WallTime>& start, const std::string& option) {
    std::optional<TimePoint> point = parseTimePoint(text);
    if (!point)
        throw UsageError(option + " " + text + ": give seconds (7.3), [HH:]MM:SS[.mmm] or a date and time (2026-12-23T10:00:07.3)");
    if (point->micros) return *point->micros;
    if (!start) throw UsageError(option + " gives a date and time: give --start or --start-from-name too");
    return microsSince(*start, *point->wall);
}

// The steps depend on each other: the known starts go into the plan, the plan's offsets fill in
// the missing starts, and the cut is chosen last, on the finished plan.
ExportJob planJob(const std::vector<std::string>& inputs, const RemuxOptions& options, const AudioCodecInfo* codec) {
    ExportJob job;
    // Planning reads an input through before the remux reads it again, which an input that arrives
    // once can't offer. Checked first, so that nothing is consumed before the refusal.
    for (const std::string& input : inputs)
        if (isLiveInput(input))
            throw UsageError(input + ": a cut, a join, a start or a manifest reads its inputs twice: give files");
    job.starts.resize(inputs.size());
    if (!options.start.empty()) {
        // Gives the first input a start and no other; later ones are worked out from the plan
        // further down.
        job.starts[0] = parseWallTime(options.start);
        if (!job.starts[0]) throw UsageError("--start " + options.start + ": give a date and time, 2026-12-23T10:00:00[+01:00]");
    }
    // Here each input must give a start. One name that doesn't match stops the command rather than
    // leaving a gap in the timeline to be guessed.
    if (!options.startFromName.empty()) {
        for (size_t input = 0; input < inputs.size(); ++input) {
            job.starts[input] = startFromName(inputs[input], options.startFromName);
            if (!job.starts[input])
                throw UsageError(inputs[input] + ": its name does not match --start-from-name " + options.startFromName);
        }
    }
    PlanOptions planOptions;
    planOptions.codec = codec;
    planOptions.millisecondTags = options.tag == "ms";
    // Starts are handed over relative to the first input: 10:00:00 and 10:01:00 become 0 and
    // 60000000. Where either end is unknown the entry is empty, but it is still pushed, to keep
    // the indices in step with the inputs.
    for (size_t input = 0; input < inputs.size(); ++input)
        planOptions.startMicros.push_back(job.starts[0] && job.starts[input]
                                              ? std::optional<int64_t>(microsSince(*job.starts[0], *job.starts[input]))
                                              : std::nullopt);
    job.plan = planExport(inputs, planOptions);
    // A joined input without a start of its own goes on where the one before ended.
    for (size_t input = 1; input < inputs.size(); ++input)
        if (job.starts[0] && !job.starts[input]) job.starts[input] = job.starts[0]->plus(job.plan.inputs[input].offsetMicros);
    std::optional<int64_t> from, to;
    // Both cuts are measured from the first input's start, whichever input they fall in.
    if (!options.from.empty()) from = cutMicros(options.from, job.starts[0], "--from");
    if (!options.to.empty()) to = cutMicros(options.to, job.starts[0], "--to");
    job.range = selectRange(job.plan, from, to);
    job.manifest.version = TARNEL_VERSION;
    job.manifest.commandLine = commandLine();
    // Records where the chosen range really begins, not the time that was typed, since the cut
    // moves to a picture. Left empty when no --from was given.
    if (from) job.manifest.fromSeconds = double(job.range.zeroMicros) / kMicrosPerSecond;
    if (job.range.endMicros) job.manifest.toSeconds = double(*job.range.endMicros) / kMicrosPerSecond;
    return job;
}

}  // namespace

// Reads the inputs packet by packet into one open segment at a time. A changed picture size or
// audio codec closes it and opens the next numbered file. With a job, the plan sets the range and
// the times; without one, they come from the stream as it is read. Throws when nothing could be
// written.
void remuxInputs(const std::vector<std::string>& inputs, const std::string& output, const RemuxOptions& options,
                 const OpenContainer& openContainer) {
    // Refused before anything is opened, because opening the output could destroy the input it
    // names. The manifest's path is derived from the output and needs the same check.
    refuseInputAsOutput(output);
    if (options.manifest) refuseInputAsOutput(manifestPath(output));
    const AVOutputFormat* format =
        options.format.empty() ? containerForName(output) : containerByName(options.format);
    if (!format) throw UsageError(output + ": name a .mkv, .mp4 or .mov file, or give --format");
    const AudioCodecInfo* codec = nullptr;
    // The first audio codec of the first input fixes the audio track up front, even if the chunks
    // start well after the first picture.
    if (auto code = firstAudioCodec(inputs[0])) codec = audioCodecByCode(*code);
    AudioMode mode = codec ? chooseAudioMode(options.audio, *codec, format, output) : AudioMode::Copy;
    std::optional<ExportJob> job;
    // Empty for a plain remux, which needs no reading ahead and so can also take a live input.
    if (options.exports()) job = planJob(inputs, options, codec);
    const std::string label = [&] {
        std::string names;
        for (const std::string& input : inputs) names += (names.empty() ? "" : " + ") + input;
        return names;
    }();

    Progress progress(options.quiet);
    Tally tally;
    // libavcodec's second look at the video, one input at a time; its
    // findings are reported once the decoder has given its last pictures.
    std::optional<VideoErrorCheck> videoCheck;
    std::string checkedInput;
    // Must run before the check is set up for another input, while checkedInput still names the
    // input the indices belong to. Resetting the check makes a second call do nothing.
    auto reportVideoCheck = [&] {
        if (!videoCheck) return;
        videoCheck->finish();
        for (size_t index : videoCheck->damaged()) {
            reportVideoDamage(checkedInput, index, kSeenByLibavcodec);
            tally.videoDamaged.push_back(index);
        }
        videoCheck.reset();
    };
    std::unique_ptr<OutputSegment> segment;
    int64_t segmentZero = job ? job->range.zeroMicros : 0;
    // Harmless when no segment is open, so the error path and the normal end can both call it. The
    // figures are copied out before the reset destroys the segment.
    auto close = [&] {
        if (!segment) return;
        // One left out has its temporary removed, and the next file takes its name.
        if (segment->finish()) {
            tally.pictures += segment->pictures();
            tally.picturesBeforeFrom += segment->picturesBeforeZero();
            tally.files.push_back({segment->path(), segment->size(), segment->pictures(), segment->codec(),
                                   segment->mode(), segment->audioSamples()});
            if (job) {
                ManifestOutput record = segment->record();
                record.audioMode = audioModeName(segment->mode());
                job->manifest.outputs.push_back(record);
            }
        }
        segment.reset();
    };
    // Export: the tracks take the plan's timing from `point` on.
    auto begin = [&](std::optional<size_t> point) {
        // Needs an open segment when there is a point to begin at, so it is called after open().
        if (!job || !point) return;
        segment->beginInput(timingAt(job->plan, *point, segmentZero, job->range.endMicros, options.tag == "ms"));
    };
    bool openingFirst = true;
    // Reads segmentZero, codec and mode as they stand, so a caller that changes file must update
    // them first.
    auto open = [&](const StreamStart& start, size_t input, bool live) {
        std::optional<WallTime> atZero = job ? job->wallAt(input, segmentZero) : std::nullopt;
        // Only the first file starts with pictures before the one at --from.
        const int64_t lead = job && openingFirst ? job->range.leadMicros : 0;
        openingFirst = false;
        // The number comes from the completed files: with one finished, this is file 2.
        segment = std::make_unique<OutputSegment>(openContainer(numberedPath(output, tally.files.size() + 1), format),
                                                  start.vol, start.headers, codec, mode, options, live, atZero, lead);
        // Converts the cut's end to this file's own time. With the end at 20 s and this file's 0
        // at 12 s, its audio stops at 8 s.
        if (job && job->range.endMicros) segment->endAudioAt(*job->range.endMicros - segmentZero);
    };
    // Without a job both bounds are 0, so just the first input is read.
    const size_t firstInput = job ? job->range.firstInput : 0;
    const size_t lastInput = job ? job->range.lastInput : 0;
    try {
        for (size_t inputIndex = firstInput; inputIndex <= lastInput; ++inputIndex) {
            const std::string& input = inputs[inputIndex];
            PacketReader reader(input, options.strict ? ReadMode::Strict : ReadMode::Recover);
            std::optional<m4v::VolHeader> vol;
            std::optional<size_t> startPoint;
            StreamStart first;  // the first file's VOL
            // Applies to the first input of a cut. Reading starts in mid-stream, so the VOL that
            // was in force there comes from the plan; without it the payloads up to the next VOL
            // would be scanned as if none had been seen.
            if (job && inputIndex == firstInput && job->range.firstPoint) {
                startPoint = job->range.firstPoint;
                const ResumePoint& resume = job->plan.resumePoints[*startPoint];
                reader.seek(resume.offset, resume.packet);
                vol = resume.vol;
                first = firstStreamStart(input, resume.offset, resume.packet);
            } else if (!segment) {
                first = firstStreamStart(input);
            }
            StreamStart current = first;  // the VOL the pictures go on with
            // Reports on the previous input before checkedInput is overwritten.
            reportVideoCheck();
            if (options.checkVideo) {
                videoCheck.emplace();
                checkedInput = input;
            }
            ManifestInput record;
            record.path = input;
            if (job) record.start = job->starts[inputIndex];
            bool inputBegun = false;
            // Ends the progress line before printing, so the two don't run together. It refers to
            // this input's record and reader, which live as long as the loop pass that sets it.
            reader.onDamage = [&](const DamagedRange& range) {
                progress.finish();
                reportDamage(input, range, reader.fileSize());
                ++tally.damagedRanges;
                tally.damagedBytes += range.length;
                record.damage.push_back(range);
                if (segment) segment->resumeAtNextTags();
            };
            // With no last packet the bound is SIZE_MAX, which no index exceeds, so the audio-only
            // stretch below never starts.
            const size_t lastPacket =
                job && inputIndex == lastInput && job->range.lastPacket ? *job->range.lastPacket : SIZE_MAX;
            Packet packet;
            while (reader.next(packet)) {
                // Past a cut's last picture, only the audio up to its end.
                const bool audioOnly = packet.index > lastPacket;
                // Reading the range's end here relies on a range with a last packet having an end
                // too.
                if (audioOnly && (!segment || segment->audioReachedMicros() >= *job->range.endMicros - segmentZero))
                    break;
                ++tally.packets;
                // Tests the count before raising it, so the first packet alone sets firstPacket.
                if (!record.packets++) record.firstPacket = packet.index;
                record.lastPacket = packet.index;
                // Leaves before the checks for a new size or codec, so nothing past the last
                // picture can open another file.
                if (audioOnly) {
                    segment->addAudio(packet);
                    continue;
                }
                progress.update(reader.position(), reader.fileSize(), tally.packets);
                if (packetLayoutProblem(packet.header)) {
                    // A rejected packet is already in the packet count, so the summary's packets
                    // include the rejected ones.
                    ++tally.rejected;
                    ++record.rejected;
                    continue;
                }
                // Chunks of codes without a decoder are skipped, as the library skips them.
                const AudioCodecInfo* packetCodec = audioCodecByCode(packet.header.audioCodec);
                // A codec code alone is no change: the packet must bring chunks with bytes in
                // them. Otherwise a packet without audio could split the output.
                const bool codecChanges = packetCodec && packet.header.chunkSize &&
                                          (packet.header.leadingChunks || packet.header.trailingChunks) &&
                                          packetCodec != codec;
                // An export's timeline counts the samples of one codec.
                if (codecChanges && job)
                    throw ToolError(input + ": packet " + std::to_string(packet.index) + ": audio codec changes from " +
                                    (codec ? codec->name : "none") + " to " + packetCodec->name +
                                    ": an export keeps one audio codec; export the parts on each side apart");
                const uint8_t* video = packet.video();
                size_t videoBytes = size_t(packet.header.videoLength);
                // Given the VOL in force before this packet, which a payload without a VOL of its
                // own needs for reading its VOPs.
                m4v::PayloadScan scan = m4v::scanPayload(video, videoBytes, vol);
                const auto payloadVol = sizedVol(scan);
                // Kept together with its headers, so a file opened from here on starts with the
                // headers that match its pictures.
                if (payloadVol) current = {payloadVol, streamHeaders(video, videoBytes)};
                // A new picture size or audio codec goes on in the next numbered file.
                std::string change;
                // Compared with the open file's size, not with the last VOL seen, so a repeated
                // VOL of the same size goes on in the same file.
                if (payloadVol && segment && PictureSize{payloadVol->width, payloadVol->height} != segment->size())
                    change = "picture size " + PictureSize{payloadVol->width, payloadVol->height}.text();
                if (codecChanges) {
                    change += (change.empty() ? "" : ", ") + std::string("audio codec changes from ") +
                              (codec ? codec->name : "none") + " to " + packetCodec->name;
                    // Chosen again because the container may hold the new codec in another way.
                    // Done even when no file is open yet, so that the first one opens with the
                    // right codec.
                    mode = chooseAudioMode(options.audio, *packetCodec, format, output);
                    codec = packetCodec;
                }
                if (segment && !change.empty()) {
                    // Closed before the next is opened: closing adds the file to the tally, which
                    // gives the new one its number.
                    close();
                    // An export's new file has its 0 where its section begins on the timeline.
                    std::optional<size_t> point;
                    // Set before open(), which works out the wall clock and the audio's end from
                    // it. If no point is found, the zero stays as it was and begin() does nothing.
                    if (job && (point = sectionStartPoint(job->plan, inputIndex, packet.index)))
                        segmentZero = job->plan.sections[job->plan.resumePoints[*point].section].offsetMicros;
                    open(current, inputIndex, reader.live());
                    begin(point);
                    // The new file has already been given its timing for this input; a second
                    // begin() below would set the tracks again.
                    inputBegun = true;
                    std::fprintf(stderr, "%s: packet %zu: %s: continuing in %s\n", input.c_str(), packet.index,
                                 change.c_str(), segment->path().c_str());
                }
                if (payloadVol) {
                    vol = payloadVol;  // the next payloads' VOP types follow it
                } else if (videoBytes && !vol) {
                    ++tally.videoBeforeVol;
                }
                // Sees each well-formed packet, those without video too, and is told whether the
                // payload holds an I-VOP.
                if (videoCheck)
                    videoCheck->add(packet.index, video, videoBytes,
                                    std::any_of(scan.vops.begin(), scan.vops.end(),
                                                [](const m4v::Vop& vop) { return vop.type == m4v::VopType::I; }));
                // Opened at the first usable packet, so an input without any leaves no file
                // behind. Uses the VOL found by reading ahead, since this packet may come before
                // it.
                if (!segment) open(first, inputIndex, reader.live());
                // Runs once for each input, including a joined one that goes on in an open
                // segment. A cut begins at its chosen point, any other input at the section this
                // packet starts.
                if (!inputBegun) {
                    begin(startPoint ? startPoint : job ? sectionStartPoint(job->plan, inputIndex, packet.index)
                                                        : std::nullopt);
                    inputBegun = true;
                }
                // Reported and then followed: the packet has already been added with the new
                // times.
                if (auto jump = segment->add(packet, scan))
                    std::fprintf(stderr, "tarnel: %s: packet %zu: its tag says %lld ms where the stream is at %lld ms; "
                                         "audio and pictures follow the tags from here\n",
                                 input.c_str(), jump->packetIndex, (long long)jump->tagMs, (long long)jump->expectedMs);
            }
            if (job) {
                const InputPlan& planned = job->plan.inputs[inputIndex];
                // The part of this input that falls in the range, in the input's own seconds. An
                // input at 60 to 90 s on the timeline, cut to 70 to 80 s, is recorded as 10 to 20.
                int64_t from = std::max(planned.offsetMicros, job->range.zeroMicros);
                int64_t to = job->range.endMicros ? std::min(planned.endMicros, *job->range.endMicros) : planned.endMicros;
                record.fromSeconds = double(from - planned.offsetMicros) / kMicrosPerSecond;
                // Taking the larger of the two keeps the span from turning negative when the end
                // falls before the beginning.
                record.toSeconds = double(std::max(from, to) - planned.offsetMicros) / kMicrosPerSecond;
                // Added after the loop, when the packet counts and the damaged ranges are
                // complete.
                job->manifest.inputs.push_back(record);
            }
        }
    } catch (const DamagedStream&) {
        // What came before the damage is still a complete file.
        progress.finish();
        // Completes the file, then the exception goes on to the caller, so the manifest at the end
        // is not written on this path.
        close();
        reportVideoCheck();
        if (!options.quiet) printSummary(label, tally);
        throw;
    }
    // Must come before close(), which clears the segment; afterwards an input without packets
    // would look the same as one whose packets held nothing to write.
    if (!segment && tally.files.empty()) throw ToolError(label + ": holds no packets");
    progress.finish();
    close();
    if (tally.files.empty()) throw ToolError(label + ": holds no picture and no audio to remux");
    // Before the summary, which counts the damaged packets this adds to the tally.
    reportVideoCheck();
    if (!options.quiet) printSummary(label, tally);
    if (job && options.manifest) {
        std::string path = manifestPath(output);
        // Written last, because close() adds the final output's record and completes the file the
        // manifest describes.
        writeManifest(path, job->manifest);
        if (!options.quiet) std::fprintf(stderr, "manifest: %s\n", path.c_str());
    }
}

namespace {

// --video-damage-list: only the libavcodec check, its packets on standard
// output, one a line, for decode and info --check-video. Damage between
// packets is skipped silently: the caller reads and reports it itself.
void listVideoDamage(const std::string& input) {
    PacketReader reader(input);
    VideoErrorCheck check;
    std::optional<m4v::VolHeader> vol;
    Packet packet;
    while (reader.next(packet)) {
        if (packetLayoutProblem(packet.header)) continue;
        const size_t videoBytes = size_t(packet.header.videoLength);
        m4v::PayloadScan scan = m4v::scanPayload(packet.video(), videoBytes, vol);
        // Updated after the scan, so the payloads that follow are read with this VOL.
        if (auto payloadVol = sizedVol(scan)) vol = payloadVol;
        check.add(packet.index, packet.video(), videoBytes,
                  std::any_of(scan.vops.begin(), scan.vops.end(),
                              [](const m4v::Vop& vop) { return vop.type == m4v::VopType::I; }));
    }
    check.finish();
    // Printed after finish(), as the decoder can still hold pictures until then. Standard output
    // carries bare indices and nothing else, so a calling program can read them.
    for (size_t index : check.damaged()) std::printf("%zu\n", index);
}

// Checks the options against each other before any input is opened, then runs one joined remux or
// one for each input.
void runRemux(const RemuxOptions& options) {
    // Handled ahead of the output checks, as this mode writes no file and needs neither -o nor -d.
    if (options.videoDamageList) {
        av_log_set_level(AV_LOG_ERROR);
        return runEachInput(options.inputs, [](const std::string& input, size_t) { listVideoDamage(input); });
    }
    // The two tests are equal both when neither option is given and when both are, so one
    // comparison refuses either case.
    if (options.output.empty() == options.outputDir.empty()) throw UsageError("remux: give -o OUT or -d OUTDIR");
    if (!options.output.empty() && options.inputs.size() > 1 && !options.join)
        throw UsageError("remux: -o names one output; give -d OUTDIR for several inputs, or --join to join them");
    if (options.join && options.output.empty()) throw UsageError("remux: --join writes one output: give -o OUT");
    if (!options.start.empty() && !options.startFromName.empty())
        throw UsageError("remux: give --start or --start-from-name, not both");
    if (options.output == "-")
        throw UsageError("remux: containers are finished by seeking back in them; give a file, not standard output");
    // libav's own notes (e.g. the filter skipping not-coded VOPs) are not the user's concern.
    av_log_set_level(AV_LOG_ERROR);
    protectInputs(options.inputs);
    if (!options.output.empty()) refuseInputAsOutput(options.output);
    auto openFile = [](const std::string& path, const AVOutputFormat* format) {
        return std::make_unique<ContainerFile>(path, format);
    };
    // A join hands over all inputs in one call; below, each input gets a call of its own.
    if (options.join) return remuxInputs(options.inputs, options.output, options, openFile);
    // Used just with -d: with OUTDIR as out, cam.tpk becomes out/cam.mkv, or out/cam.mp4 with
    // --format mp4.
    std::string extension = "." + (options.format.empty() ? std::string("mkv") : options.format);
    runEachInput(options.inputs, [&](const std::string& input, size_t) {
        std::string output = options.output;
        if (output.empty())
            output = (std::filesystem::path(options.outputDir) / std::filesystem::path(input).stem()).string() + extension;
        remuxInputs({input}, output, options, openFile);
    });
}

}  // namespace

void addRemuxCommand(CLI::App& app) {
    // Shared because parsing fills these options after this function has returned; the callback's
    // copy of the pointer keeps them alive until the command runs.
    auto options = std::make_shared<RemuxOptions>();
    CLI::App* command =
        app.add_subcommand("remux", kRemuxDescription);
    command->add_option("inputs", options->inputs, "Packet stream files")->required();
    command->add_option("-o,--output", options->output,
                        "Output file: .mkv, .mp4 or .mov; a new picture size or audio codec continues in "
                        "OUT-2.mkv, ...");
    command->add_option("-d,--output-dir", options->outputDir, "Folder for the outputs of several inputs (NAME.mkv)")
        ->check(CLI::ExistingDirectory);
    command->add_option("--format", options->format, "Container, whatever the extension (default: -o's, or mkv)")
        ->check(CLI::IsMember({"mkv", "mp4", "mov"}));
    command->add_option("--audio", options->audio,
                        "copy: the chunks' bytes; pcm: the library's decode as s16le; flac: the same, lossless "
                        "(default: copy for mulaw and mp2 where the container holds them, else flac, else pcm)")
        ->check(CLI::IsMember({"copy", "pcm", "flac"}));
    // The default shown in the help is read from the options object, so changing it there changes
    // both the behaviour and the text.
    command->add_option("--tag", options->tag,
                        "index: pictures at the times their VOPs carry; ms: the same, set by the packet tags in "
                        "milliseconds and following their jumps")
        ->check(CLI::IsMember({"index", "ms"}))
        ->capture_default_str();
    command->add_flag("--strict", options->strict,
                      "Stop at the first damaged packet (exit 1, the file ends there) instead of skipping to the "
                      "next one (exit 3)");
    command->add_flag("-q,--quiet", options->quiet, "No progress line and no summary (damage is still reported)");
    command->add_flag("--check-video", options->checkVideo,
                      "Also decode the video with libavcodec's error detection and name the packets whose video "
                      "is damaged inside (exit 3); costs a decode of every picture");
    command->add_flag("--video-damage-list", options->videoDamageList,
                      "Write no file: only --check-video's packets, one a line on standard output (what decode "
                      "and info --check-video run)");
    auto* range = command->add_option_group("Export", "A time range, joined files, wall-clock times, a manifest");
    range->add_option("--from", options->from,
                      "Start at the last picture shown at or before T: seconds (7.3), [HH:]MM:SS[.mmm], or with a "
                      "start known a date and time (2026-12-23T10:00:07.3); MP4 and QuickTime hide the pictures "
                      "from the I-VOP before it with an edit list");
    range->add_option("--to", options->to, "End before the first picture at or after T (as --from)");
    range->add_flag("--join", options->join,
                    "Write all inputs, in the order given, into -o OUT on one timeline: a gap between their starts "
                    "stays a gap");
    range->add_option("--start", options->start,
                      "The first input's wall-clock start: 2026-12-23T10:00:00[.mmm][Z|+01:00] (without an offset, UTC)");
    range->add_option("--start-from-name", options->startFromName,
                      "Each input's start from its file name, with strptime's directives: cam_%Y%m%dT%H%M%S for "
                      "cam_20261223T100006.tpk");
    range->add_flag("--no-time-track", options->noTimeTrack,
                    "With a start known, leave out the subtitle track of wall-clock times (creation_time stays)");
    range->add_flag("--manifest", options->manifest,
                    "Write OUT.manifest.json: the inputs and outputs with sizes and SHA-256 hashes, for tarnel verify");
    addReconnectFlag(command);
    command->callback([options] { runRemux(*options); });
}

}  // namespace tarnel
