#include "stream/picture_clock.h"

#include <algorithm>
#include <numeric>

#include "stream/packet_stream.h"
#include "stream/picture_tracker.h"

namespace tarnel {
namespace {

int64_t floorDiv(int64_t value, int64_t divisor) {
    int64_t quotient = value / divisor;
    return quotient - (value % divisor != 0 && (value < 0) != (divisor < 0));
}

// Whole seconds and the ticks left over, which stay below the resolution,
// so products with another resolution or unit do not overflow.
struct SplitTime {
    int64_t seconds;
    int64_t rest;
};

SplitTime split(const StreamTime& time) {
    int64_t seconds = floorDiv(time.ticks, time.resolution);
    return {seconds, time.ticks - seconds * time.resolution};
}

int compare(const StreamTime& a, const StreamTime& b) {
    SplitTime x = split(a), y = split(b);
    if (x.seconds != y.seconds) return x.seconds < y.seconds ? -1 : 1;
    int64_t left = x.rest * b.resolution, right = y.rest * a.resolution;
    return left < right ? -1 : left > right ? 1 : 0;
}

m4v::FrameRate reduced(m4v::FrameRate rate) {
    int64_t divisor = std::gcd(rate.num, rate.den);
    return {rate.num / divisor, rate.den / divisor};
}

}  // namespace

int64_t StreamTime::rescaled(int64_t unitsPerSecond) const {
    SplitTime parts = split(*this);
    return parts.seconds * unitsPerSecond + (parts.rest * unitsPerSecond + resolution / 2) / resolution;
}

bool StreamTime::operator==(const StreamTime& other) const { return compare(*this, other) == 0; }
bool StreamTime::operator<(const StreamTime& other) const { return compare(*this, other) < 0; }

StreamTime PictureClock::follow(const m4v::Vop& vop, const m4v::VolHeader& vol) {
    // Damaged headers can claim any count of seconds; past this bound they
    // stop counting, so that times stay far from overflow even in
    // nanoseconds.
    constexpr int64_t kMaxSeconds = int64_t(1) << 32;
    auto secondsAfter = [&](int64_t seconds) { return std::min(seconds + vop.moduloTimeBase, kMaxSeconds); };
    const int32_t resolution = vol.timeIncrementResolution;
    if (vop.govSeconds) seconds_ = *vop.govSeconds;
    if (vop.codingType == m4v::VopType::B)
        return {secondsAfter(previousSeconds_) * resolution + vop.timeIncrement, resolution};

    previousSeconds_ = seconds_;
    seconds_ = secondsAfter(seconds_);
    StreamTime time{seconds_ * resolution + vop.timeIncrement, resolution};
    if (lastReference_ && time < *lastReference_) {
        SplitTime last = split(*lastReference_);
        // The last reference in ticks of this resolution, rounded up.
        int64_t lastTicks = last.seconds * resolution +
                            (last.rest * resolution + lastReference_->resolution - 1) / lastReference_->resolution;
        int64_t missing = (lastTicks - time.ticks + resolution - 1) / resolution;
        seconds_ += missing;
        time.ticks += missing * resolution;
        // B-pictures before it count from its GOV, which moves with it;
        // without one they count from the reference before, already moved.
        if (vop.govSeconds) previousSeconds_ += missing;
    }
    lastReference_ = time;
    return time;
}

std::optional<m4v::FrameRate> streamFrameRate(const m4v::VolHeader& vol, const std::vector<StreamTime>& pictureTimes) {
    if (vol.fixedTimeIncrement > 0) return reduced({vol.timeIncrementResolution, vol.fixedTimeIncrement});
    if (pictureTimes.size() < 2) {
        auto guess = m4v::frameRate(vol);
        return guess ? std::optional(reduced(*guess)) : std::nullopt;
    }
    int64_t step = 0;
    for (size_t i = 1; i < pictureTimes.size(); ++i) {
        if (pictureTimes[i].resolution != pictureTimes[0].resolution) return std::nullopt;
        int64_t ticks = pictureTimes[i].ticks - pictureTimes[i - 1].ticks;
        if (ticks <= 0 || (step != 0 && ticks != step)) return std::nullopt;
        step = ticks;
    }
    return reduced({pictureTimes[0].resolution, step});
}

std::optional<m4v::FrameRate> probeFrameRate(const std::string& path, size_t packets) {
    PacketReader reader(path);
    PictureTracker tracker;
    // Pictures between damaged ranges: a step across damage is no step.
    // After damage, the pictures up to the first reference VOP's are left
    // out: they may be held from before it or belong to a lost reference.
    std::vector<std::vector<StreamTime>> runs(1);
    bool settled = true;
    Packet packet;
    bool readAll = false;
    for (size_t read = 0; read < packets; ++read) {
        const size_t damageBefore = reader.damage().size();
        if (!reader.next(packet)) {
            readAll = true;
            break;
        }
        if (reader.damage().size() != damageBefore) {
            if (!runs.back().empty()) runs.emplace_back();
            settled = false;
        }
        if (packetLayoutProblem(packet.header)) continue;  // the library would not decode it either
        const uint8_t* video = packet.video();
        m4v::PayloadScan scan = tracker.scan(video, size_t(packet.header.videoLength));
        if (tracker.yieldsPicture(scan, video) && settled) runs.back().push_back(*tracker.pictureTime());
        for (const m4v::Vop& vop : scan.vops) settled = settled || vop.codingType != m4v::VopType::B;
    }
    if (readAll) {
        if (auto held = tracker.heldPictureTime()) runs.back().push_back(*held);
    }
    if (!tracker.vol()) return std::nullopt;
    std::optional<m4v::FrameRate> rate;
    for (const std::vector<StreamTime>& run : runs) {
        if (run.size() < 2) continue;
        auto runRate = streamFrameRate(*tracker.vol(), run);
        if (!runRate || (rate && (runRate->num != rate->num || runRate->den != rate->den))) return std::nullopt;
        rate = runRate;
    }
    return rate ? rate : streamFrameRate(*tracker.vol(), {});
}

}  // namespace tarnel
