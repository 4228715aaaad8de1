/*
 * Writes one mono audio stream into a container from the chunks of successive packets: as the
 * coded bytes, as 16-bit PCM decoded by the library, or as FLAC encoded from that PCM. addPacket()
 * leads to copyChunk() or addPcm(); both ask place() when the audio starts, in samples, and how
 * much of it lies inside the track. The resulting packets go through write(), which may put
 * silence ahead of them. beginInput() sets the origin of an input's times, while nextTime_ and
 * writtenEnd_ carry on across inputs. In FLAC mode finish() has to come last, or the samples still
 * held are lost.
 */
#include "remux/audio_track.h"

#include <algorithm>
#include <cstring>

#include "tool_error.h"

namespace tarnel {
namespace {

// The library only decodes video into its instance; audio needs none.
constexpr PictureSize kAudioOnlySize{16, 16};

// Audio bytes of a chunk that the library decodes: a mu-law chunk whole,
// one block of the others, none of a short one.
size_t decodedChunkBytes(const AudioCodecInfo& codec, size_t audioBytes) {
    if (codec.code == kAudioCodecMulaw) return audioBytes;
    // With a block of 80 bytes, a chunk of 200 gives 80 and one of 79 gives 0, which copyChunk()
    // drops without advancing the time.
    return audioBytes >= codec.chunkAudioBytes ? codec.chunkAudioBytes : 0;
}

}  // namespace

const char* audioModeName(AudioMode mode) {
    switch (mode) {
        case AudioMode::Copy: return "copy";
        case AudioMode::Pcm: return "pcm";
        case AudioMode::Flac: return "flac";
    }
    return "";
}

AVCodecID containerAudioCodec(const AudioCodecInfo& codec, AudioMode mode) {
    switch (mode) {
        case AudioMode::Pcm: return AV_CODEC_ID_PCM_S16LE;
        case AudioMode::Flac: return AV_CODEC_ID_FLAC;
        case AudioMode::Copy: break;
    }
    switch (codec.code) {
        case kAudioCodecMulaw: return AV_CODEC_ID_PCM_MULAW;
        case kAudioCodecG721: return AV_CODEC_ID_ADPCM_G726LE;
        // Any code other than the two above is labelled MP2, so a new codec needs its own case
        // here.
        default: return AV_CODEC_ID_MP2;
    }
}

// The mode decides what exists later: Copy has neither decoder nor encoder, Pcm only the decoder,
// Flac both. `tags` may be null; otherwise the pointer is kept and must stay valid while packets
// are added. With a time base of 1/sampleRate, times are counts of samples.
AudioTrack::AudioTrack(ContainerFile& file, const AudioCodecInfo& codec, AudioMode mode, const TagClock* tags)
    : file_(file), codec_(codec), mode_(mode), tags_(tags), timeBase_{1, codec.sampleRate} {
    packet_ = newPacket();
    AvPointer<AVCodecParameters> parameters(avcodec_parameters_alloc());
    if (!parameters) throw ToolError("out of memory");
    parameters->codec_type = AVMEDIA_TYPE_AUDIO;
    parameters->codec_id = containerAudioCodec(codec, mode);
    parameters->sample_rate = codec.sampleRate;
    av_channel_layout_default(&parameters->ch_layout, 1);
    if (mode == AudioMode::Copy) {
        if (codec.code == kAudioCodecMulaw) parameters->bits_per_coded_sample = 8;
        if (codec.code == kAudioCodecG721) parameters->bits_per_coded_sample = 4;
        if (codec.code == kAudioCodecLayer2) parameters->frame_size = codec.chunkSamples;
    } else {
        decoder_ = std::make_unique<LibraryDecoder>(kAudioOnlySize);
        parameters->bits_per_coded_sample = 16;
    }
    if (mode == AudioMode::Flac) {
        const AVCodec* flac = avcodec_find_encoder(AV_CODEC_ID_FLAC);
        encoder_.reset(flac ? avcodec_alloc_context3(flac) : nullptr);
        frame_.reset(av_frame_alloc());
        if (!encoder_ || !frame_) throw ToolError("libavcodec has no FLAC encoder");
        encoder_->sample_fmt = AV_SAMPLE_FMT_S16;
        encoder_->sample_rate = codec.sampleRate;
        encoder_->time_base = timeBase_;
        av_channel_layout_default(&encoder_->ch_layout, 1);
        checkAv(avcodec_open2(encoder_.get(), flac, nullptr), "FLAC encoder");
        // Replaces the parameters set above with the encoder's own. It has to follow
        // avcodec_open2(), which produces the FLAC stream header carried in the extradata, and
        // precede addStream().
        checkAv(avcodec_parameters_from_context(parameters.get(), encoder_.get()), "FLAC encoder");
    }
    stream_ = file_.addStream(*parameters, timeBase_);
    // The name must match exactly, so "mp4" does not count. Copied G.721 and MP2 are not filled,
    // and FLAC gets its silence in addPcm().
    fillsGaps_ = std::string(file_.format()->name) == "mov" &&
                 (parameters->codec_id == AV_CODEC_ID_PCM_MULAW || parameters->codec_id == AV_CODEC_ID_PCM_S16LE);
}

// Nothing is filled before the first packet, when writtenEnd_ is still empty. If the last audio
// ended at 8000 and the next starts at 8400, 400 samples are written: 400 bytes of mu-law or 800
// of PCM.
void AudioTrack::fillGap(int64_t time) {
    if (!fillsGaps_ || !writtenEnd_ || time <= *writtenEnd_) return;
    const int64_t samples = time - *writtenEnd_;
    const size_t sampleBytes = mode_ == AudioMode::Copy ? 1 : 2;
    // packet_ may already hold the audio that follows the gap, so the silence needs a packet of
    // its own.
    AvPointer<AVPacket> silence = newPacket();
    checkAv(av_new_packet(silence.get(), int(samples * int64_t(sampleBytes))), file_.path());
    // mu-law's code for 0 is 0xFF.
    std::memset(silence->data, mode_ == AudioMode::Copy ? 0xFF : 0, size_t(silence->size));
    silence->duration = samples;
    silence->pts = silence->dts = *writtenEnd_;
    file_.write(stream_, silence.get(), timeBase_);
}

void AudioTrack::addPacket(const Packet& packet) {
    const PacketHeader& header = packet.header;
    if (header.leadingChunks + header.trailingChunks == 0) return;
    const size_t prefix = header.prefixed() ? size_t(kChunkPrefixBytes) : 0;
    const size_t audioBytes = header.chunkAudioBytes();
    if (mode_ == AudioMode::Copy) {
        const uint8_t* leading = packet.bytes.data() + kPacketHeaderBytes;
        const uint8_t* trailing = packet.video() + header.videoLength;
        // chunkSize is the distance between chunks and includes the prefix, which audioBytes
        // leaves out. Leading chunks go before trailing ones because each call advances the
        // track's time.
        for (int chunk = 0; chunk < header.leadingChunks; ++chunk)
            copyChunk(leading + size_t(chunk) * header.chunkSize + prefix, audioBytes);
        for (int chunk = 0; chunk < header.trailingChunks; ++chunk)
            copyChunk(trailing + size_t(chunk) * header.chunkSize + prefix, audioBytes);
        return;
    }
    // The library's own decode of the packet's chunks, without its video.
    PacketHeader audioOnly = header;
    // Both lengths must shrink together: a packet of 5000 bytes with 4000 of video becomes one of
    // 1000. The chunk counts and chunk size stay as they were.
    audioOnly.videoLength = 0;
    audioOnly.length = int32_t(header.length - header.videoLength);
    audioPacket_.resize(size_t(audioOnly.length));
    writePacketHeader(audioOnly, audioPacket_.data());
    auto videoBegin = packet.bytes.begin() + header.videoOffset();
    auto audioEnd = std::copy(packet.bytes.begin() + kPacketHeaderBytes, videoBegin, audioPacket_.begin() + kPacketHeaderBytes);
    std::copy(videoBegin + header.videoLength, packet.bytes.begin() + header.length, audioEnd);
    DecodeOutput output = decoder_->decode(audioPacket_);
    // A negative byte count becomes 0, which addPcm() ignores; the division turns bytes into
    // 16-bit samples.
    addPcm(output.pcm, size_t(std::max(output.pcmBytes, 0)) / 2);
}

// Only the origin and the position within the input change. A start of 2,500,000 microseconds at
// 8000 Hz gives a base_ of 20000.
void AudioTrack::beginInput(int64_t samplesBefore, int64_t startMicros) {
    position_ = samplesBefore;
    base_ = StreamTime{startMicros, kMicrosPerSecond}.rescaled(codec_.sampleRate);
}

void AudioTrack::endAt(int64_t endMicros) { end_ = StreamTime{endMicros, kMicrosPerSecond}.rescaled(codec_.sampleRate); }

// Includes samples that place() cut off at the end of the track, so it can lie beyond what was
// written.
int64_t AudioTrack::reachedMicros() const { return StreamTime{nextTime_, codec_.sampleRate}.rescaled(kMicrosPerSecond); }

// Gives the next `samples` their time and trims them to the range from 0 up to, but not including,
// end_. Without tags the time simply follows the position in the input.
AudioTrack::Placement AudioTrack::place(int64_t samples) {
    int64_t time = base_ + position_;
    if (tags_) {
        // Never back over audio already written.
        time = std::max(nextTime_, base_ + tags_->audioTime(StreamTime{position_, codec_.sampleRate}).rescaled(codec_.sampleRate));
    }
    // Both advance by the full count even when part is cut, so that later audio keeps its time.
    position_ += samples;
    nextTime_ = time + samples;
    // For 160 samples at time -100, skipped is 100 and at most 60 are kept, starting at 0. For 160
    // at time 900 with end_ at 1000, kept is 100; past the end it clamps to 0.
    int64_t skipped = std::clamp<int64_t>(-time, 0, samples);
    int64_t kept = std::clamp<int64_t>(end_ - (time + skipped), 0, samples - skipped);
    samples_ += kept;
    return {time + skipped, skipped, kept};
}

void AudioTrack::copyChunk(const uint8_t* audio, size_t bytes) {
    size_t kept = decodedChunkBytes(codec_, bytes);
    if (kept == 0) return;
    int64_t samples = samplesInChunk(codec_, kept);
    Placement placement = place(samples);
    if (placement.kept < samples) {  // a chunk is kept whole or not at all
        // place() has already counted these samples, so they are taken back to keep samples_ to
        // what is written. The chunk's time still passes.
        samples_ -= placement.kept;
        return;
    }
    checkAv(av_new_packet(packet_.get(), int(kept)), file_.path());
    std::memcpy(packet_->data, audio, kept);
    packet_->duration = samples;
    packet_->pts = packet_->dts = placement.time;
    write(packet_.get());
}

// For FLAC, pending_ holds less than one encoder frame between calls and pendingTime_ is the time
// of its first sample; both loops below keep that pairing.
void AudioTrack::addPcm(const int16_t* pcm, size_t samples) {
    if (samples == 0) return;
    Placement placement = place(int64_t(samples));
    if (placement.kept == 0) return;
    pcm += placement.skipped;
    const size_t kept = size_t(placement.kept);
    if (mode_ == AudioMode::Pcm) {
        checkAv(av_new_packet(packet_.get(), int(kept * 2)), file_.path());
        std::memcpy(packet_->data, pcm, kept * 2);  // host order: the tool's hosts are little-endian
        packet_->duration = int64_t(kept);
        packet_->pts = packet_->dts = placement.time;
        write(packet_.get());
        return;
    }
    const size_t frameSamples = size_t(encoder_->frame_size);
    if (pending_.empty()) pendingTime_ = placement.time;
    // A jump ahead (a gap between joined files, a jump in the tags) is
    // silence in the encoder's frames, up to the end of the frame it
    // falls in; a longer one starts the next frame at the new time.
    int64_t jump = placement.time - (pendingTime_ + int64_t(pending_.size()));
    if (jump > 0) {
        // With frames of 4096 and 4000 samples pending, room is 96. A jump of 50 is filled
        // entirely; a jump of 1000 adds 96 zeros, which completes the frame, and the other 904
        // samples remain a gap in the timestamps.
        size_t room = frameSamples - pending_.size() % frameSamples;
        pending_.resize(pending_.size() + size_t(std::min<int64_t>(jump, int64_t(room))), 0);
    }
    size_t used = 0;
    while (pending_.size() - used >= frameSamples) {
        encodeSamples(pending_.data() + used, frameSamples, pendingTime_);
        used += frameSamples;
        pendingTime_ += int64_t(frameSamples);
    }
    pending_.erase(pending_.begin(), pending_.begin() + ptrdiff_t(used));
    // Empty here means the frame was completed or nothing was waiting, so the new samples start at
    // their own time.
    if (pending_.empty()) pendingTime_ = placement.time;
    pending_.insert(pending_.end(), pcm, pcm + kept);
    used = 0;
    while (pending_.size() - used >= frameSamples) {
        encodeSamples(pending_.data() + used, frameSamples, pendingTime_);
        used += frameSamples;
        pendingTime_ += int64_t(frameSamples);
    }
    pending_.erase(pending_.begin(), pending_.begin() + ptrdiff_t(used));
}

// The frame gets a fresh buffer each time, since the encoder may still hold a reference to the
// last one. Unreferencing also resets the fields, and av_frame_get_buffer() needs format, sample
// count and layout set again first.
void AudioTrack::encodeSamples(const int16_t* pcm, size_t samples, int64_t time) {
    av_frame_unref(frame_.get());
    frame_->format = AV_SAMPLE_FMT_S16;
    frame_->nb_samples = int(samples);
    frame_->sample_rate = codec_.sampleRate;
    av_channel_layout_default(&frame_->ch_layout, 1);
    checkAv(av_frame_get_buffer(frame_.get(), 0), "FLAC encoder");
    std::memcpy(frame_->data[0], pcm, samples * 2);
    frame_->pts = time;
    encode(frame_.get());
}

// One frame may yield no packet or several, so packets are read until the encoder wants more input
// (EAGAIN) or is drained (AVERROR_EOF). A null frame starts the draining.
void AudioTrack::encode(const AVFrame* frame) {
    checkAv(avcodec_send_frame(encoder_.get(), frame), "FLAC encoder");
    for (;;) {
        int result = avcodec_receive_packet(encoder_.get(), packet_.get());
        if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) return;
        checkAv(result, "FLAC encoder");
        write(packet_.get());
    }
}

void AudioTrack::write(AVPacket* packet) {
    // The gap is measured from the previous packet's end, so this must run before writtenEnd_
    // moves on.
    fillGap(packet->pts);
    writtenEnd_ = packet->pts + packet->duration;
    file_.write(stream_, packet, timeBase_);
}

void AudioTrack::finish() {
    if (!encoder_) return;
    // The encoder takes a shorter last frame.
    if (!pending_.empty()) encodeSamples(pending_.data(), pending_.size(), pendingTime_);
    pending_.clear();
    // After this the encoder accepts no more frames, so no audio can be added.
    encode(nullptr);
}

}  // namespace tarnel
