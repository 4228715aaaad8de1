// tarnel decode: a packet stream file to pictures and PCM.
#include <cstdio>
#include <memory>
#include <stdexcept>

#include "commands.h"
#include "output/numbered_path.h"
#include "output/output.h"
#include "output/temporary_output.h"
#include "progress.h"
#include "stream/audio_codec.h"
#include "stream/picture_clock.h"
#include "stream/tag_clock.h"
#include "stream_decoder.h"
#include "tool_error.h"

namespace tarnel {
namespace {

// Decodes each input once and spreads the result over up to two destinations, one for -o and one
// for -a. runDecode checks the options and makes a new InputDecode per input; its callbacks turn
// picture sizes, packets and damage into parts, file writes and a Tally for the closing summary. A
// Destination opens its file when its first part starts, and a change of size or codec starts
// another part. The format must be known before a file is opened, so current_ is updated before
// startParts, and pictures whose rate is unknown are held back until it shows.
struct DecodeOptions {
    std::vector<std::string> inputs;
    std::string pictures;
    std::string audio;
    std::string pictureFormat;
    std::string audioFormat;
    std::string size;
    std::optional<size_t> frames;
    size_t skip = 0;
    bool quiet = false;
    bool strict = false;
    bool checkVideo = false;
    std::string tag = "index";
    unsigned threads = 1;  // 0: the CPUs the process may use
};

// One of -o and -a. Opened at the first part it takes; a later part is
// marked in a format that holds parts, else it goes to the next numbered
// file, which standard output cannot take.
class Destination {
public:
    Destination(const OutputFormat& format, OutputPlace place, OutputKind kind)
        : format_(format), place_(std::move(place)), kind_(kind) {}

    bool takesPictures() const { return kind_ == OutputKind::Pictures; }
    // An md5 picture output sums the audio too.
    bool takesAudio() const { return kind_ == OutputKind::Audio || format_.audio; }
    bool opened() const { return output_ != nullptr; }
    // Valid once opened() is true; before the first part there is no output to refer to.
    Output& output() { return *output_; }
    const std::vector<std::string>& files() const { return files_; }

    // Starts a part at packet `packetIndex`; `change` is how it differs
    // from the one before (empty for the first), `where` names the input
    // and packet for messages. Returns the file the part goes to.
    std::string startPart(bool pictures, const StreamFormat& format, const std::string& change, size_t packetIndex,
                          const std::string& where) {
        // Pictures and audio are counted apart, so in an output that takes both, the first audio
        // part is not mistaken for a second picture part.
        size_t& parts = pictures ? pictureParts_ : audioParts_;
        ++parts;
        if (!output_) {
            open(format, place_.path);
        } else if (!output_->holdsParts() && parts > 1) {
            if (place_.path == "-")
                throw ToolError(where + change + "; standard output takes one " +
                                (pictures ? "picture size" : "audio codec") +
                                ": write to a file (one per part) or to md5");
            // The earlier part's file is completed before its successor replaces output_.
            output_->finish();
            // Numbered by the part count: the second part of out.y4m goes to out-2.y4m, while the
            // first keeps the plain name.
            open(format, numberedPath(place_.path, parts));
        }
        // Asked again after the open above, as the output may just have been created. The first
        // part gets an empty mark, later ones name the packet and the new format.
        if (output_->holdsParts()) {
            std::string mark = "packet " + std::to_string(packetIndex) + ": ";
            if (pictures)
                output_->startPictures(format, change.empty() ? "" : mark + format.describePictures());
            else
                output_->startAudio(format, change.empty() ? "" : mark + format.describeAudio());
        }
        return files_.back();
    }

    // Completes the output; one that took nothing is written empty when its
    // format can be without knowing the stream.
    void finish(const StreamFormat& fallback) {
        if (!output_) {
            // A pictures-only format cannot be written without a size. opened() then stays false,
            // which InputDecode::finish uses to tell the user that the file is missing.
            if (takesPictures() && !format_.audio && !fallback.width) return;
            open(fallback, place_.path);
        }
        output_->finish();
    }

private:
    void open(const StreamFormat& format, const std::string& path) {
        // Works on a copy: place_.path must remain the name the user gave, since startPart derives
        // each numbered name from it.
        OutputPlace place = place_;
        place.path = path;
        output_ = format_.open(place, format, kind_);
        files_.push_back(path == "-" ? "standard output" : path);
    }

    // Held by reference, so the format that chooseOutputFormat returned has to outlive this
    // object.
    const OutputFormat& format_;
    OutputPlace place_;
    OutputKind kind_;
    std::unique_ptr<Output> output_;
    std::vector<std::string> files_;
    size_t pictureParts_ = 0;
    size_t audioParts_ = 0;
};

struct PicturePart {
    PictureSize size;
    size_t pictures = 0;
};

// The codec pointer doubles as the part's identity: packet() compares it with the next packet's to
// notice a change.
struct AudioPart {
    const AudioCodecInfo* codec;
    size_t samples = 0;
};

struct Tally {
    size_t packets = 0;
    // Counts packets from --skip on, so packets minus written is what the summary calls not
    // written.
    size_t written = 0;
    size_t rejected = 0;
    size_t videoBeforeVol = 0;
    size_t damagedRanges = 0;
    uint64_t damagedBytes = 0;
    size_t corrupted = 0;  // pictures written
    std::vector<size_t> videoDamaged;  // packets
    std::optional<TagClock> tags;  // with millisecond tags
    size_t audioClock = 0;         // samples decoded since the audio codec took over, written or not
    std::vector<PicturePart> pictureParts;
    std::vector<AudioPart> audioParts;
};

std::string pictureSummary(const Tally& tally) {
    if (tally.pictureParts.empty()) return "0 pictures";
    std::string text;
    // Only the first part carries the word: 120 and 30 pictures in two sizes read "120 pictures of
    // ... and 30 of ...".
    for (const PicturePart& part : tally.pictureParts)
        text += std::string(text.empty() ? "" : " and ") + std::to_string(part.pictures) +
                (text.empty() ? " pictures of " : " of ") + part.size.text();
    return text;
}

std::string audioSummary(const Tally& tally) {
    if (tally.audioParts.empty()) return "no audio";
    std::string text;
    for (const AudioPart& part : tally.audioParts) {
        char line[96];
        // Seconds are samples over the codec's rate: 16000 samples at 8000 Hz print as 2.00 s.
        std::snprintf(line, sizeof line, "%.2f s of %s audio at %d Hz", double(part.samples) / part.codec->sampleRate,
                      part.codec->name, part.codec->sampleRate);
        text += std::string(text.empty() ? "" : " and ") + line;
    }
    return text;
}

void printSummary(const std::string& input, const Tally& tally) {
    std::string skipped = tally.packets > tally.written
                              ? " (" + std::to_string(tally.packets - tally.written) + " not written)"
                              : "";
    std::string losses = summaryLosses(tally.videoBeforeVol, tally.damagedRanges, tally.damagedBytes, tally.corrupted,
                                       tally.videoDamaged);
    std::string jumps = tally.tags && !tally.tags->jumps().empty()
                            ? ", " + std::to_string(tally.tags->jumps().size()) + " jumps in the millisecond tags"
                            : "";
    std::fprintf(stderr, "%s: %zu packets decoded%s, %s written, %s, %zu rejected packets%s%s.\n", input.c_str(),
                 tally.packets, skipped.c_str(), pictureSummary(tally).c_str(), audioSummary(tally).c_str(),
                 tally.rejected, losses.c_str(), jumps.c_str());
}

// The pictures' format. The rate: `probed` (the first part's, from the
// pictures' times), else what the VOL fixes or suggests, else 25.
StreamFormat pictureFormat(PictureSize size, const std::optional<m4v::VolHeader>& vol,
                           const std::optional<m4v::FrameRate>& probed) {
    StreamFormat format;
    format.width = size.width;
    format.height = size.height;
    std::optional<m4v::FrameRate> rate = probed;
    // With no picture times passed, the answer can rest on the VOL header alone.
    if (!rate && vol) rate = streamFrameRate(*vol, {});
    if (rate) {
        format.frameRateNum = int(rate->num);
        format.frameRateDen = int(rate->den);
    }
    return format;
}

// One input decoded to the destinations: the parts its picture sizes and
// audio codecs make, and what is reported on the way.
class InputDecode {
public:
    InputDecode(const DecodeOptions& options, const std::string& input, size_t position)
        : options_(options), input_(input), progress_(options.quiet) {
        const bool several = options.inputs.size() > 1;
        auto add = [&](const std::string& path, const std::string& name, OutputKind kind, const char* standard) {
            const OutputFormat& format = chooseOutputFormat(path, name, kind, standard);
            // Several inputs share one output path, so the format has to take both pictures and
            // audio. Checked here for each destination, before anything is decoded.
            if (several && !(format.pictures && format.audio))
                throw UsageError("decode: several inputs need md5 output, one report each; give one input for " +
                                 std::string(format.name));
            // position > 0 tells the place that an earlier input has already used this path. The
            // label naming the input is set only when there are several.
            destinations_.emplace_back(format, OutputPlace{path, position > 0, several ? "file " + input : ""}, kind);
        };
        if (!options.pictures.empty()) add(options.pictures, options.pictureFormat, OutputKind::Pictures, "y4m");
        if (!options.audio.empty()) add(options.audio, options.audioFormat, OutputKind::Audio, "wav");
        if (options.tag == "ms") tally_.tags.emplace();
        try {
            // Probed ahead of the decoding pass, because the first part's file is opened as soon
            // as its size is known and needs the rate then.
            probedRate_ = probeFrameRate(input);
        } catch (const StreamError&) {
            // Decoding the file says why it cannot be read.
        }
    }

    void run() {
        DecodeRun run;
        run.path = input_;
        run.mode = options_.strict ? ReadMode::Strict : ReadMode::Recover;
        if (!options_.size.empty()) run.size = parsePictureSize(options_.size, "--size");
        // The limit counts from the start of the file: --skip 10 with --frames 5 stops after 15
        // packets, and packet() writes those with index 10 to 14.
        if (options_.frames) run.packetLimit = options_.skip + *options_.frames;
        run.threads = decodingThreads(options_.threads);
        run.onPictureSize = [this](PictureSize size, const std::optional<m4v::VolHeader>& vol, size_t packetIndex) {
            pictureSize(size, vol, packetIndex);
        };
        run.onPacket = [this](const DecodedStep& decoded) { packet(decoded); };
        run.onDamage = [this](const DamagedRange& range) {
            ++tally_.damagedRanges;
            tally_.damagedBytes += range.length;
            // The packets lost in the range leave a gap in the tags; the clock is told to pick up
            // from the next ones.
            if (tally_.tags) tally_.tags->resumeAtNextTags();
        };
        run.onProgress = [this](uint64_t done, uint64_t total, size_t packets) { progress_.update(done, total, packets); };
        // Has to come before decodeStream, which receives the list as part of the run.
        if (options_.checkVideo) run.damagedByLibavcodec = videoDamageByLibavcodec(input_);
        try {
            tally_.videoBeforeVol = decodeStream(run).videoBeforeVol;
        } catch (const DamagedStream&) {
            // --strict: what was decoded before the damage is still written
            // and summed up; any other failure leaves nothing and no summary.
            if (tally_.packets == 0) throw;
            try {
                // A failure while finishing is only reported. The DamagedStream itself must go on
                // to the caller, because its type is what makes runTool commit the outputs instead
                // of discarding them.
                finish();
            } catch (const std::runtime_error& secondary) {
                report(secondary.what());
            }
            throw;
        }
        finish();
    }

private:
    // A later part whose VOL fixes no rate is held until its first pictures
    // show the rate, so the file it opens can carry it.
    struct HeldPart {
        std::optional<m4v::VolHeader> vol;
        size_t packetIndex;
        std::string change;
        // Copies of the pictures in decoding order, waiting for the file to be opened.
        std::vector<std::vector<uint8_t>> pictures;
        // May be shorter than pictures, as a picture without a time adds nothing here.
        std::vector<StreamTime> times;
    };
    // Three pictures give two intervals to compare, at the cost of holding three copies in memory.
    static constexpr size_t kPicturesShowingTheRate = 3;

    static void report(const std::string& text) { std::fprintf(stderr, "tarnel: %s\n", text.c_str()); }
    std::string where(size_t packetIndex) const { return input_ + ": packet " + std::to_string(packetIndex) + ": "; }

    void startParts(bool pictures, const std::string& change, size_t packetIndex) {
        std::string files;
        for (Destination& destination : destinations_) {
            // One start can reach both destinations: an md5 picture output takes audio parts too.
            if (!(pictures ? destination.takesPictures() : destination.takesAudio())) continue;
            std::string file = destination.startPart(pictures, current_, change, packetIndex, where(packetIndex));
            // Names only outputs that go on in another file; one that holds parts keeps its file
            // and needs no mention.
            if (!destination.output().holdsParts()) files += std::string(files.empty() ? "" : ", ") + file;
        }
        // The first part is no change and is not reported.
        if (!change.empty())
            report(where(packetIndex) + change +
                   (files.empty() ? "" : std::string("; from here on ") + (pictures ? "pictures go" : "audio goes") +
                                             " to " + files));
    }

    void startPictures(const std::optional<m4v::FrameRate>& rate, const std::optional<m4v::VolHeader>& vol,
                       const std::string& change, size_t packetIndex) {
        StreamFormat format = pictureFormat(tally_.pictureParts.back().size, vol, rate);
        // Told only when neither the picture times nor the VOL header give a rate and pictures are
        // being written, since the number in the output is then a mere default.
        if (!rate && !(vol && streamFrameRate(*vol, {})) && !options_.pictures.empty())
            report(where(packetIndex) + "the pictures have no constant rate; a rate in the output (YUV4MPEG2's F) is " +
                   std::to_string(format.frameRateNum) + "/" + std::to_string(format.frameRateDen) + " for want of one");
        // Copies the picture fields alone. Assigning the whole format would wipe the sample rate
        // and codec that packet() keeps in current_.
        current_.width = format.width;
        current_.height = format.height;
        current_.frameRateNum = format.frameRateNum;
        current_.frameRateDen = format.frameRateDen;
        startParts(true, change, packetIndex);
    }

    void pictureSize(PictureSize size, const std::optional<m4v::VolHeader>& vol, size_t packetIndex) {
        // Must run before the new size is added: startPictures and writePicture read the last
        // entry of pictureParts and would give the held pictures the new size.
        releaseHeld();
        const bool first = tally_.pictureParts.empty();
        std::string change =
            first ? "" : "picture size changes from " + tally_.pictureParts.back().size.text() + " to " + size.text();
        tally_.pictureParts.push_back({size});
        // The first part has its probed rate, and a VOL header with a fixed increment states its
        // own, so both open at once. Otherwise, and also when there is no VOL header, the part is
        // held.
        if (first || (vol && vol->fixedTimeIncrement > 0))
            startPictures(first ? probedRate_ : std::nullopt, vol, change, packetIndex);
        else
            held_ = HeldPart{vol, packetIndex, change, {}, {}};
    }

    void releaseHeld() {
        if (!held_) return;
        // Taken out of held_ and cleared first, so that from here on new pictures go straight to
        // the destinations.
        HeldPart part = std::move(*held_);
        held_.reset();
        std::optional<m4v::FrameRate> rate;
        // A rate needs at least one interval, hence two times. With fewer, startPictures falls
        // back on the VOL header or the default.
        if (part.vol && part.times.size() > 1) rate = streamFrameRate(*part.vol, part.times);
        startPictures(rate, part.vol, part.change, part.packetIndex);
        // Comes after startPictures, which has opened the file these pictures belong in.
        for (const auto& picture : part.pictures) writeToDestinations(picture.data());
    }

    void writeToDestinations(const uint8_t* picture) {
        for (Destination& destination : destinations_)
            if (destination.opened() && destination.takesPictures()) destination.output().writePicture(picture);
    }

    void writePicture(const uint8_t* picture, const std::optional<StreamTime>& time) {
        PicturePart& part = tally_.pictureParts.back();
        // Counted here even while held, so releaseHeld must not count the pictures again.
        ++part.pictures;
        if (!held_) return writeToDestinations(picture);
        // The picture is copied because it is written after this call has returned. I420 takes 3/2
        // bytes a pixel: 320x240 makes 115200 bytes.
        held_->pictures.emplace_back(picture, picture + size_t(part.size.width) * part.size.height * 3 / 2);
        if (time) held_->times.push_back(*time);
        // The picture that completes the set is already in held_, so the release writes it with
        // the others.
        if (held_->pictures.size() == kPicturesShowingTheRate) releaseHeld();
    }

    void packet(const DecodedStep& decoded) {
        if (decoded.packet) ++tally_.packets;  // not the one the tool adds at the end
        if (decoded.rejected) ++tally_.rejected;
        if (decoded.videoDamaged) {
            tally_.videoDamaged.push_back(decoded.index);
            reportVideoDamage(input_, decoded.index, decoded.videoDamageSeenBy);
        }
        const size_t samples = size_t(decoded.output.pcmBytes) / 2;
        // The codec is read from the packet's header, so samples from a step without a packet stay
        // with the current part.
        if (samples && decoded.packet) {
            const AudioCodecInfo* codec = audioCodecByCode(decoded.packet->header.audioCodec);
            if (tally_.audioParts.empty() || tally_.audioParts.back().codec != codec) {
                std::string change = tally_.audioParts.empty() ? ""
                                                               : std::string("audio codec changes from ") +
                                                                     tally_.audioParts.back().codec->name + " to " +
                                                                     codec->name;
                // Set before startParts, which passes current_ to the outputs it opens.
                current_.sampleRate = codec->sampleRate;
                current_.audioCodec = codec->name;
                startParts(false, change, decoded.index);
                // Added only after the change text was built from the previous entry, and before
                // the sample count at the end of this method goes to the last entry.
                tally_.audioParts.push_back({codec});
                // The clock counts in samples of the current codec, so it cannot run on across a
                // change of sample rate.
                tally_.audioClock = 0;
            }
        }
        if (tally_.tags && decoded.packet) {
            std::optional<StreamTime> audioTime;
            // The time at which this packet's audio begins, since its samples are added only
            // afterwards: 4000 samples already decoded at 8000 Hz give 0.5 s.
            if (samples) audioTime = StreamTime{int64_t(tally_.audioClock), current_.sampleRate};
            auto jump = tally_.tags->follow(decoded.index, decoded.packet->header.tag, decoded.time, audioTime);
            if (jump) reportTagJump(input_, *jump);
        }
        tally_.audioClock += samples;
        // Skipped packets have by now been through everything that later ones depend on: codec
        // changes, the tag clock and the audio clock. Only writing and the counts of what was
        // written are left out.
        if (decoded.index < options_.skip) return;
        if (decoded.packet) ++tally_.written;
        for (Destination& destination : destinations_)
            if (destination.opened() && samples && destination.takesAudio())
                destination.output().writeAudio(decoded.output.pcm, samples);
        if (decoded.newPicture) {
            writePicture(decoded.output.picture, decoded.time);
            tally_.corrupted += decoded.corrupted;
        }
        if (samples) tally_.audioParts.back().samples += samples;
    }

    void finish() {
        progress_.finish();
        // A held part that ended with fewer than three pictures still gets its file here. This has
        // to come before the destinations are finished.
        releaseHeld();
        for (Destination& destination : destinations_) {
            destination.finish(current_);
            // Still unopened after finish means a pictures-only format that never learned a size.
            // An input without packets gets no such message.
            if (!destination.opened() && tally_.packets)
                report(input_ + ": no VOL header gives the pictures a size, so no pictures; " + options_.pictures +
                       " not written");
        }
        if (tally_.videoBeforeVol)
            report(input_ + ": " + std::to_string(tally_.videoBeforeVol) +
                   " packets hold video before any VOL header; it cannot be decoded");
        if (!options_.quiet) printSummary(input_, tally_);
    }

    // Both references point at data owned by the caller, which must outlive this object; runDecode
    // uses it within a single expression.
    const DecodeOptions& options_;
    const std::string& input_;
    // At most two entries, pictures first. startParts and the write loops go through them in this
    // order.
    std::vector<Destination> destinations_;
    Tally tally_;
    Progress progress_;
    StreamFormat current_;  // what the parts so far give, for outputs opened late
    std::optional<m4v::FrameRate> probedRate_;  // the first part's, from the first pictures' times
    std::optional<HeldPart> held_;
};

void runDecode(const DecodeOptions& options) {
    // All of these checks come before any input is decoded, so a usage error costs no decoding
    // time.
    if (options.pictures.empty() && options.audio.empty())
        throw UsageError("decode: give -o for pictures, -a for audio, or both");
    if (options.pictures == "-" && options.audio == "-")
        throw UsageError("decode: -o and -a cannot both be standard output");
    // Compares the files and not just the spelling of the two options; two standard outputs were
    // refused above.
    if (!options.pictures.empty() && !options.audio.empty() && nameOneFile(options.pictures, options.audio))
        throw UsageError("decode: -o " + options.pictures + " and -a " + options.audio +
                         " are one file; the audio would replace the pictures: name two files");
    protectInputs(options.inputs);
    for (const std::string& output : {options.pictures, options.audio}) refuseInputAsOutput(output);
    // A new InputDecode per input, so tallies, held pictures and part numbers start afresh for
    // each.
    runEachInput(options.inputs,
                 [&](const std::string& input, size_t position) { InputDecode(options, input, position).run(); });
}

}  // namespace

void addDecodeCommand(CLI::App& app) {
    // The callback holds a second owner, because the options are filled and read after this
    // function has returned.
    auto options = std::make_shared<DecodeOptions>();
    CLI::App* command = app.add_subcommand("decode", "Decode packet stream files to pictures and PCM.");
    command->add_option("input", options->inputs,
                        "Packet stream file; several need md5 output, which then holds one report per file")
        ->required();
    command->add_option("-o,--output", options->pictures,
                        "Pictures: .y4m (YUV4MPEG2), .yuv/.i420 (raw I420), .md5 (checksums) or .png (the last); "
                        "- is standard output. A change of picture size goes on in out-2.y4m, ...");
    command->add_option("-a,--audio", options->audio,
                        "Audio: .wav, .raw/.pcm/.s16 (s16le) or .md5; - is standard output. A change of audio "
                        "codec goes on in out-2.wav, ...");
    // The accepted names come from the same module that chooses the formats, so this check needs
    // no list of its own to keep in step.
    command->add_option("--format", options->pictureFormat, "Picture format, whatever -o's extension")
        ->check(CLI::IsMember(outputFormatNames(OutputKind::Pictures)));
    command->add_option("--audio-format", options->audioFormat, "Audio format, whatever -a's extension")
        ->check(CLI::IsMember(outputFormatNames(OutputKind::Audio)));
    command->add_option("--size", options->size,
                        "Picture size WxH, even, at most 1280x720 pixels in all (default: each VOL header's)");
    // Left unset, the optional means no limit; zero is refused by the check.
    command->add_option("--frames", options->frames, "Write what the first N packets after --skip give")
        ->check(CLI::PositiveNumber);
    command->add_option("--skip", options->skip, "Decode but do not write the first N packets");
    command->add_flag("-q,--quiet", options->quiet, "No progress line and no summary (damage is still reported)");
    command->add_option("--tag", options->tag,
                        "What the packet tags count: packets, or milliseconds (checked against the pictures' and the "
                        "audio's own clocks; jumps are reported)")
        ->check(CLI::IsMember({"index", "ms"}))
        ->capture_default_str();
    command->add_option("--threads", options->threads,
                        "Library instances decoding at once, each a stretch of the file from an I-VOP on (0: the "
                        "CPUs the process may use, at most 16). The output is the same for any number, but for "
                        "corrupt bytes inside an I-VOP that starts a stretch; the default, 1, is one instance in "
                        "file order, as every front end decodes")
        ->capture_default_str()
        ->check(CLI::NonNegativeNumber);
    command->add_flag("--strict", options->strict,
                      "Stop at the first damaged packet (exit 1) instead of skipping to the next one (exit 3)");
    command->add_flag("--check-video", options->checkVideo,
                      "Also have libavcodec's error detection look at the video (run by tarnel-remux first) and "
                      "name the packets whose video is damaged inside that the library's decoder reads through");
    addReconnectFlag(command);
    command->callback([options] { runDecode(*options); });
}

}  // namespace tarnel
