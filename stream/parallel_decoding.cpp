#include "stream/parallel_decoding.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#ifdef __linux__
#include <sched.h>
#endif

namespace tarnel {

unsigned availableCpus() {
#ifdef __linux__
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return unsigned(CPU_COUNT(&set));
#endif
    return std::max(1u, std::thread::hardware_concurrency());
}

unsigned decodingThreads(unsigned requested) {
    // Each thread holds an instance; the reading thread holds one or two.
    constexpr unsigned kMaxThreads = kMaxDecoders / 2;
    return std::min(requested ? requested : availableCpus(), kMaxThreads);
}

namespace {

// Parts read ahead per thread, at most.
constexpr size_t kPartsPerThread = 2;
// Steps read ahead of the caller at most, whatever the parts.
constexpr size_t kMaxStepsAhead = 4096;
// Parts per thread the default part size aims at.
constexpr uint64_t kPartsPerThreadInFile = 8;
// Decoded pictures held for the caller, per thread, by default.
constexpr size_t kAheadBytesPerThread = size_t(32) << 20;

struct Part;

// Picture buffers handed back once the caller lets go of them, so that a
// worker does not fault in fresh pages for every picture.
class PicturePool {
public:
    std::vector<uint8_t> take(size_t bytes) {
        std::vector<uint8_t> picture;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!spare_.empty()) {
                picture = std::move(spare_.back());
                spare_.pop_back();
            }
        }
        picture.resize(bytes);
        return picture;
    }
    // Holds `picture` for the caller and takes it back when the last holder lets go.
    static std::shared_ptr<const std::vector<uint8_t>> lend(const std::shared_ptr<PicturePool>& pool,
                                                            std::vector<uint8_t> picture) {
        return std::shared_ptr<const std::vector<uint8_t>>(
            new std::vector<uint8_t>(std::move(picture)), [pool](const std::vector<uint8_t>* lent) {
                std::unique_ptr<std::vector<uint8_t>> owned(const_cast<std::vector<uint8_t>*>(lent));
                std::lock_guard<std::mutex> lock(pool->mutex_);
                pool->spare_.push_back(std::move(*owned));
            });
    }

private:
    std::mutex mutex_;
    std::vector<std::vector<uint8_t>> spare_;
};

// One step as the reading thread planned it; its picture, when it gives a
// new one, comes from the instance that decodes `part`.
struct Planned {
    DecodedStep step;
    std::vector<int16_t> pcm;
    std::vector<std::function<void()>> events;  // run before the step is handed out
    bool end = false;  // no step: the stream ends here, with `error` if set
    std::exception_ptr error;
    size_t packets = 0;
    size_t videoBeforeVol = 0;
    PictureSize size;
    std::shared_ptr<Part> part;
    // Guarded by the shared mutex until `ready`.
    std::vector<uint8_t> picture;
    bool ready = false;
    std::shared_ptr<const std::vector<uint8_t>> shown;  // what a step without a new picture points at
};

struct Job {
    std::shared_ptr<const std::vector<uint8_t>> bytes;  // a packet, or a flush's video-only packet
    // Its picture goes there; empty: decoded for the instance's state only.
    // Weak, as the step holds its part: what the caller gave up is not kept.
    std::weak_ptr<Planned> wanted;
};

struct Part {
    size_t number = 0;  // in stream order
    PictureSize size;
    std::vector<uint8_t> prime;  // video decoded first: the VOL headers before the part, or nothing
    bool startsInstance = false;  // the first part of an instance's stretch: on a new instance, as one thread's
    // Guarded by the shared mutex.
    std::deque<Job> jobs;
    bool closed = false;  // no more jobs come
    std::exception_ptr error;
    // The reading thread's.
    size_t bytes = 0;
};

// The reading thread's stand-in for an instance: the packet's audio from an
// audio-only instance (a new one with each picture size, as a new instance
// starts its audio decoders anew), the video kept for a worker.
class PlanDecoder : public PacketDecoder {
public:
    explicit PlanDecoder(PictureSize size) : audio_(std::make_unique<LibraryDecoder>(PictureSize{0, 0})), size_(size) {}

    DecodeOutput decode(const uint8_t* packet, size_t size) override {
        DecodeOutput output = audio_->decode(packet, size);
        last_.reset();
        if (output.picture) {
            last_ = std::make_shared<const std::vector<uint8_t>>(packet, packet + size);
            output.width = size_.width;
            output.height = size_.height;
            output.pictureSize = int32_t(pictureBytes());
        }
        return output;
    }
    PictureSize size() const override { return size_; }
    // What the last decode was given, when the library accepted it.
    const std::shared_ptr<const std::vector<uint8_t>>& lastAccepted() const { return last_; }
    // Frees the instance once the stream has gone on to another: one
    // instance at a time is all the reading thread takes from the table.
    void release() { audio_.reset(); }

private:
    std::unique_ptr<LibraryDecoder> audio_;
    PictureSize size_;
    std::shared_ptr<const std::vector<uint8_t>> last_;
};

}  // namespace

struct ParallelStreamDecoding::Shared {
    std::mutex mutex;
    std::mutex instanceMutex;  // held while this decoding's threads create and release instances
    // Each kind of waiter has its own, so a notice wakes only those it concerns.
    std::condition_variable callerWakes;  // a step planned, a picture decoded, a part failed
    std::condition_variable readerWakes;  // a step handed out, a part finished
    std::condition_variable partQueued;
    std::condition_variable jobsAdded;   // or a part closed
    std::condition_variable roomMade;    // pictures handed out, or the caller waits on another part
    bool stopping = false;
    std::deque<std::shared_ptr<Planned>> steps;      // planned, not yet handed out
    std::deque<std::shared_ptr<Part>> waitingParts;  // not yet taken by a worker
    size_t unfinishedParts = 0;
    const Part* head = nullptr;  // the part whose picture the caller waits for
    size_t aheadBytes = 0;       // pictures decoded and not yet handed out
    size_t aheadLimit = 0;
    size_t windowParts = 0;
    std::shared_ptr<PicturePool> pool = std::make_shared<PicturePool>();

    // The reading thread's.
    std::function<bool(Packet&)> read;
    std::shared_ptr<Packet> first;
    StreamDecodingOptions options;
    size_t partBytes = 0;
    size_t partsMade = 0;
    std::vector<std::function<void()>> pendingEvents;
    PlanDecoder* segment = nullptr;  // the instance the stream is on
    std::shared_ptr<Part> current;   // the part that takes the stream's video
    std::shared_ptr<Part> overlap;   // the part before it, still giving the pictures before current's first
    std::optional<m4v::VolHeader> vol;
    std::vector<uint8_t> volHeaders;  // the last VOL's packet's video before its first VOP

    // The caller's.
    std::shared_ptr<Planned> delivered;
    bool ended = false;

    unsigned threads = 0;
    unsigned workingThreads = 0;  // workers that have not retired, guarded by the mutex
    std::thread reader;
    std::vector<std::thread> workers;

    void start();

    void push(std::shared_ptr<Planned> planned) {
        std::lock_guard<std::mutex> lock(mutex);
        steps.push_back(std::move(planned));
        callerWakes.notify_one();
    }

    std::shared_ptr<Part> newPart(std::vector<uint8_t> prime, bool startsInstance) {
        auto part = std::make_shared<Part>();
        part->number = partsMade++;
        part->size = segment->size();
        part->prime = std::move(prime);
        part->startsInstance = startsInstance;
        std::lock_guard<std::mutex> lock(mutex);
        waitingParts.push_back(part);
        ++unfinishedParts;
        partQueued.notify_one();
        return part;
    }

    void add(const std::shared_ptr<Part>& part, const std::shared_ptr<const std::vector<uint8_t>>& bytes,
             std::shared_ptr<Planned> wanted) {
        if (wanted) wanted->part = part;
        std::lock_guard<std::mutex> lock(mutex);
        part->jobs.push_back({bytes, std::move(wanted)});
        jobsAdded.notify_all();
    }

    void close(std::shared_ptr<Part>& part) {
        if (!part) return;
        std::lock_guard<std::mutex> lock(mutex);
        part->closed = true;
        jobsAdded.notify_all();
        part.reset();
    }

    // A new instance: its parts start with it, unprimed.
    std::shared_ptr<PacketDecoder> startSegment(PictureSize size) {
        close(overlap);
        close(current);
        vol.reset();
        volHeaders.clear();
        // The old instance goes before the new one comes, and no worker
        // takes the slot in between: the reading thread needs one at a time.
        std::lock_guard<std::mutex> lock(instanceMutex);
        if (segment) segment->release();
        auto decoder = std::make_shared<PlanDecoder>(size);
        segment = decoder.get();
        return decoder;
    }

    // Gives the step's video to the parts that need it: the step's picture
    // to the part whose instance has decoded what it depends on.
    void assign(const DecodedStep& step, const std::shared_ptr<Planned>& planned) {
        const auto& bytes = segment->lastAccepted();
        if (!bytes || !segment->size().known()) return;
        std::shared_ptr<Planned> wanted = step.newPicture ? planned : nullptr;
        if (!current) current = newPart({}, true);
        if (!step.packet) return add(overlap ? overlap : current, bytes, wanted);  // a flush

        const Packet& packet = *step.packet;
        m4v::PayloadScan scan = m4v::scanPayload(packet.video(), size_t(packet.header.videoLength), vol);
        if (scan.vol) {
            vol = scan.vol;
            const size_t headers = scan.vops.empty() ? size_t(packet.header.videoLength) : scan.vops.front().offset;
            volHeaders.assign(packet.video(), packet.video() + headers);
        }
        auto isReference = [](const m4v::Vop& vop) {
            return vop.type == m4v::VopType::I || vop.type == m4v::VopType::P || vop.type == m4v::VopType::S;
        };
        auto isB = [](const m4v::Vop& vop) { return vop.type == m4v::VopType::B; };
        const bool reference = std::any_of(scan.vops.begin(), scan.vops.end(), isReference);
        const bool bOnly = !scan.vops.empty() && std::all_of(scan.vops.begin(), scan.vops.end(), isB);
        const bool intraAlone = scan.vops.size() == 1 && scan.vops.front().type == m4v::VopType::I;
        const bool lowDelay = !vol || vol->lowDelay;

        if (overlap) {
            if (reference) {
                // From here on the new part's instance holds all the pictures depend on.
                close(overlap);
                add(current, bytes, wanted);
            } else {
                add(overlap, bytes, wanted);
                // A B-VOP leaves no picture the new part's later ones depend on.
                if (!bOnly) add(current, bytes, nullptr);
            }
        } else if (intraAlone && current->bytes >= partBytes && !volHeaders.empty()) {
            std::shared_ptr<Part> next = newPart(scan.vol ? std::vector<uint8_t>() : volHeaders, false);
            if (lowDelay) {
                close(current);
                add(next, bytes, wanted);
            } else {
                // The packet gives the held reference picture, and the
                // B-VOPs after it need it: the old part goes on.
                add(current, bytes, wanted);
                add(next, bytes, nullptr);
                overlap = current;
            }
            current = next;
        } else {
            add(current, bytes, wanted);
        }
        current->bytes += bytes->size();
    }

    void readStream() {
        try {
            StreamDecodingOptions inner = options;
            inner.onVol = [this](const m4v::VolHeader& header, const Packet& packet) {
                if (!options.onVol) return;
                pendingEvents.push_back([this, header, copy = packet] { options.onVol(header, copy); });
            };
            inner.onPictureSize = [this](PictureSize size, const std::optional<m4v::VolHeader>& header,
                                         size_t packetIndex) {
                if (!options.onPictureSize) return;
                pendingEvents.push_back(
                    [this, size, header, packetIndex] { options.onPictureSize(size, header, packetIndex); });
            };
            inner.makeDecoder = [this](PictureSize size) { return startSegment(size); };
            StreamDecoding decoding(read, std::move(first), inner);
            for (;;) {
                {
                    std::unique_lock<std::mutex> lock(mutex);
                    readerWakes.wait(lock, [this] {
                        return stopping || (unfinishedParts < windowParts && steps.size() < kMaxStepsAhead);
                    });
                    if (stopping) return;
                }
                auto planned = std::make_shared<Planned>();
                if (!decoding.next(planned->step)) {
                    planned->end = true;
                    planned->events = std::exchange(pendingEvents, {});
                    close(overlap);
                    close(current);
                    return push(std::move(planned));
                }
                DecodedStep& step = planned->step;
                planned->events = std::exchange(pendingEvents, {});
                planned->packets = decoding.packets();
                planned->videoBeforeVol = decoding.videoBeforeVol();
                planned->size = segment->size();
                if (step.output.pcmBytes > 0)
                    planned->pcm.assign(step.output.pcm, step.output.pcm + step.output.pcmBytes / 2);
                step.buffers.reset();
                assign(step, planned);
                push(std::move(planned));
            }
        } catch (...) {
            auto planned = std::make_shared<Planned>();
            planned->end = true;
            planned->error = std::current_exception();
            planned->events = std::exchange(pendingEvents, {});
            close(overlap);
            close(current);
            push(std::move(planned));
        }
    }

    void decodeParts() {
        std::shared_ptr<LibraryDecoder> instance;
        for (;;) {
            std::shared_ptr<Part> part;
            {
                std::unique_lock<std::mutex> lock(mutex);
                partQueued.wait(lock, [this] { return stopping || !waitingParts.empty(); });
                if (stopping) return;
                part = std::move(waitingParts.front());
                waitingParts.pop_front();
            }
            try {
                if (!instance || instance->size() != part->size || part->startsInstance) {
                    std::lock_guard<std::mutex> lock(instanceMutex);
                    instance.reset();
                    instance = std::make_shared<LibraryDecoder>(part->size);
                }
                decodePart(*part, *instance);
            } catch (...) {
                // No instance to be had (the table full of other decodings'
                // instances, or no memory): the workers that have one go on.
                if (!instance && retire(part)) return;
                instance.reset();
                std::lock_guard<std::mutex> lock(mutex);
                part->error = std::current_exception();
                callerWakes.notify_one();
            }
            std::lock_guard<std::mutex> lock(mutex);
            --unfinishedParts;
            readerWakes.notify_one();
        }
    }

    // Hands `part` back to the other workers and stops this one; false when
    // it is the last.
    bool retire(const std::shared_ptr<Part>& part) {
        std::lock_guard<std::mutex> lock(mutex);
        if (workingThreads == 1) return false;
        --workingThreads;
        waitingParts.push_front(part);
        partQueued.notify_one();
        roomMade.notify_all();
        return true;
    }

    // An instance of the right size is kept from part to part: from the
    // part's I-VOP on, its pictures depend on nothing decoded before.
    void decodePart(Part& part, LibraryDecoder& instance) {
        if (!part.prime.empty()) instance.decode(videoOnlyPacket(part.prime, 0));
        const size_t pictureBytes = instance.pictureBytes();
        for (;;) {
            Job job;
            {
                std::unique_lock<std::mutex> lock(mutex);
                jobsAdded.wait(lock, [&] { return stopping || !part.jobs.empty() || part.closed; });
                if (stopping || part.jobs.empty()) return;
                job = std::move(part.jobs.front());
                part.jobs.pop_front();
            }
            DecodeOutput output = instance.decode(*job.bytes);
            std::shared_ptr<Planned> wanted = job.wanted.lock();
            if (!wanted) continue;
            {
                std::unique_lock<std::mutex> lock(mutex);
                // No room is waited for while a part before this one waits
                // for a worker (handed back by one that retired): this
                // worker takes it once done here.
                roomMade.wait(lock, [&] {
                    return stopping || head == &part || aheadBytes + pictureBytes <= aheadLimit ||
                           (!waitingParts.empty() && waitingParts.front()->number < part.number);
                });
                if (stopping) return;
                aheadBytes += pictureBytes;
            }
            std::vector<uint8_t> picture = pool->take(pictureBytes);
            if (output.picture) std::copy(output.picture, output.picture + pictureBytes, picture.begin());
            std::lock_guard<std::mutex> lock(mutex);
            wanted->picture = std::move(picture);
            wanted->ready = true;
            callerWakes.notify_one();
        }
    }
};

ParallelStreamDecoding::ParallelStreamDecoding(std::function<bool(Packet&)> read, std::shared_ptr<Packet> first,
                                               StreamDecodingOptions options, ParallelDecodingOptions parallel)
    : shared_(std::make_shared<Shared>()) {
    Shared& shared = *shared_;
    const unsigned threads = std::max(2u, parallel.threads);
    shared.read = std::move(read);
    shared.first = std::move(first);
    shared.options = std::move(options);
    shared.partBytes = parallel.partBytes
                           ? parallel.partBytes
                           : size_t(std::min<uint64_t>(parallel.fileSize / (threads * kPartsPerThreadInFile),
                                                       ParallelDecodingOptions::kMaxPartBytes));
    shared.aheadLimit = parallel.aheadBytes ? parallel.aheadBytes : kAheadBytesPerThread * threads;
    shared.windowParts = kPartsPerThread * threads + 2;
    shared.threads = threads;
}

void ParallelStreamDecoding::Shared::start() {
    workingThreads = threads;
    reader = std::thread([this] { readStream(); });
    for (unsigned i = 0; i < threads; ++i) workers.emplace_back([this] { decodeParts(); });
}

ParallelStreamDecoding::~ParallelStreamDecoding() {
    Shared& shared = *shared_;
    {
        std::lock_guard<std::mutex> lock(shared.mutex);
        shared.stopping = true;
        for (auto* wakes : {&shared.callerWakes, &shared.readerWakes, &shared.partQueued, &shared.jobsAdded,
                            &shared.roomMade})
            wakes->notify_all();
    }
    if (shared.reader.joinable()) shared.reader.join();
    for (std::thread& worker : shared.workers) worker.join();
}

bool ParallelStreamDecoding::next(DecodedStep& step) {
    Shared& shared = *shared_;
    if (shared.ended) return false;
    // Started here, not in the constructor: the read function may defer to this object.
    if (!shared.reader.joinable()) shared.start();
    std::shared_ptr<Planned> planned;
    {
        std::unique_lock<std::mutex> lock(shared.mutex);
        shared.callerWakes.wait(lock, [&] { return !shared.steps.empty(); });
        planned = std::move(shared.steps.front());
        shared.steps.pop_front();
        shared.readerWakes.notify_one();
    }
    for (const auto& event : planned->events) event();
    if (planned->end) {
        shared.ended = true;
        if (planned->error) std::rethrow_exception(planned->error);
        return false;
    }
    DecodedStep& out = planned->step;
    if (out.newPicture) {
        std::unique_lock<std::mutex> lock(shared.mutex);
        if (!planned->ready) {
            shared.head = planned->part.get();
            shared.roomMade.notify_all();
            shared.callerWakes.wait(lock, [&] { return planned->ready || planned->part->error; });
            shared.head = nullptr;
        }
        if (!planned->ready) std::rethrow_exception(planned->part->error);
        shared.aheadBytes -= planned->picture.size();
        shared.roomMade.notify_all();
    }
    if (out.output.picture) {
        if (out.newPicture) {
            planned->shown = PicturePool::lend(shared.pool, std::move(planned->picture));
        } else {
            const auto& before = shared.delivered ? shared.delivered->shown : nullptr;
            const size_t bytes = size_t(out.output.pictureSize);
            planned->shown = before && before->size() == bytes
                                 ? before
                                 : std::make_shared<const std::vector<uint8_t>>(bytes, uint8_t(0));
        }
        out.output.picture = planned->shown->data();
        out.output.pcm = planned->pcm.data();
    }
    planned->events.clear();
    shared.delivered = planned;
    step = out;
    step.buffers = planned;
    return true;
}

size_t ParallelStreamDecoding::packets() const { return shared_->delivered ? shared_->delivered->packets : 0; }

size_t ParallelStreamDecoding::videoBeforeVol() const {
    return shared_->delivered ? shared_->delivered->videoBeforeVol : 0;
}

PictureSize ParallelStreamDecoding::pictureSize() const {
    return shared_->delivered ? shared_->delivered->size : shared_->options.size.value_or(PictureSize{0, 0});
}

void ParallelStreamDecoding::defer(std::function<void()> event) { shared_->pendingEvents.push_back(std::move(event)); }

std::unique_ptr<PacketStreamDecoding> openStreamDecoding(std::function<bool(Packet&)> read,
                                                         std::shared_ptr<Packet> first, StreamDecodingOptions options,
                                                         unsigned threads, uint64_t fileSize) {
    if (threads <= 1) return std::make_unique<StreamDecoding>(std::move(read), std::move(first), std::move(options));
    ParallelDecodingOptions parallel;
    parallel.threads = threads;
    parallel.fileSize = fileSize;
    return std::make_unique<ParallelStreamDecoding>(std::move(read), std::move(first), std::move(options), parallel);
}

}  // namespace tarnel
