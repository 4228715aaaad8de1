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
constexpr size_t kAheadBytesPerThread = size_t(64) << 20;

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
    // Frees the spare buffers, one at a time outside the lock: the workers
    // call it as they stop, so they free them together, not the caller's
    // thread alone after the last picture (tens of milliseconds at 720p).
    void freeSpare() {
        for (;;) {
            std::vector<uint8_t> picture;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (spare_.empty()) return;
                picture = std::move(spare_.back());
                spare_.pop_back();
            }
        }
    }

private:
    std::mutex mutex_;
    std::vector<std::vector<uint8_t>> spare_;
};

// One decode that the stream's rules make, in order: what the library
// gives for it, from the reading thread's audio-only instance (acceptance,
// PCM) and, for video, from the instance of the part whose state is one
// instance's there (picture, and the rest of its record).
struct Decoded {
    DecodeOutput output;  // the audio-only instance's; all zero when rejected
    std::vector<int16_t> pcm;
    bool video = false;  // accepted with video: a worker gives the picture
    std::shared_ptr<Part> part;
    bool end = false;  // no decode: the reading thread stopped, with `error`
    std::exception_ptr error;
    // Guarded by the shared mutex until `ready`.
    std::vector<uint8_t> picture;
    DecodeOutput videoOutput{};
    bool ready = false;
};

// A packet the reading thread read, for the caller's own reading of it.
struct ReadPacket {
    std::shared_ptr<Packet> packet;  // null at the end of the file, or with `error`
    std::exception_ptr error;
    std::vector<std::function<void()>> events;  // deferred by the read, run before the packet is taken
};

struct Job {
    std::shared_ptr<const std::vector<uint8_t>> bytes;  // a packet, or a flush's video-only packet
    // Its picture goes there; empty: decoded for the instance's state only.
    // Weak, as the decode holds its part: what the caller gave up is not kept.
    std::weak_ptr<Decoded> wanted;
};

struct Part {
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
class PlanDecoder : public DecodingInstance {
public:
    explicit PlanDecoder(PictureSize size) : audio_(std::make_unique<LibraryDecoder>(PictureSize{0, 0})), size_(size) {}

    DecodeOutput decode(const uint8_t* packet, size_t size) override {
        last_ = audio_->decode(packet, size);
        bytes_.reset();
        if (last_.picture) bytes_ = std::make_shared<const std::vector<uint8_t>>(packet, packet + size);
        return last_;
    }
    PictureSize size() const override { return size_; }
    // The last decode: the library's record, and what it was given when it accepted it.
    const DecodeOutput& last() const { return last_; }
    const std::shared_ptr<const std::vector<uint8_t>>& lastAccepted() const { return bytes_; }
    // Frees the instance once the stream has gone on to another: one
    // instance at a time is all the reading thread takes from the table.
    void release() { audio_.reset(); }

private:
    std::unique_ptr<LibraryDecoder> audio_;
    PictureSize size_;
    DecodeOutput last_{};
    std::shared_ptr<const std::vector<uint8_t>> bytes_;
};

}  // namespace

struct ParallelStreamDecoding::Shared {
    std::mutex mutex;
    std::mutex instanceMutex;  // held while this decoding's threads create and release instances
    // Each kind of waiter has its own, so a notice wakes only those it concerns.
    std::condition_variable callerWakes;  // a packet read, a decode planned, a picture decoded, a part failed
    std::condition_variable readerWakes;  // a decode handed out, a part finished
    std::condition_variable partQueued;
    std::condition_variable jobsAdded;   // or a part closed
    std::condition_variable roomMade;    // pictures handed out, or the caller waits on another part
    bool stopping = false;
    std::deque<ReadPacket> packets;                  // read, not yet taken by the caller
    std::deque<std::shared_ptr<Decoded>> decodes;    // planned, not yet handed out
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
    std::vector<std::function<void()>> pendingEvents;
    PlanDecoder* segment = nullptr;  // the instance the stream is on
    std::shared_ptr<Part> current;   // the part that takes the stream's video
    std::shared_ptr<Part> overlap;   // the part before it, still giving the pictures before current's first
    std::optional<m4v::VolHeader> vol;
    std::vector<uint8_t> volHeaders;  // the last VOL's packet's video before its first VOP

    // The caller's.
    std::shared_ptr<const std::vector<uint8_t>> shown;  // the last picture handed out

    unsigned threads = 0;
    unsigned workingThreads = 0;  // workers not stopped for want of an instance, guarded by the mutex
    std::thread reader;
    std::vector<std::thread> workers;

    void start();

    void push(ReadPacket packet) {
        std::lock_guard<std::mutex> lock(mutex);
        packets.push_back(std::move(packet));
        callerWakes.notify_one();
    }
    void push(std::shared_ptr<Decoded> decoded) {
        std::lock_guard<std::mutex> lock(mutex);
        decodes.push_back(std::move(decoded));
        callerWakes.notify_one();
    }

    std::shared_ptr<Part> newPart(std::vector<uint8_t> prime, bool startsInstance) {
        auto part = std::make_shared<Part>();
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
             std::shared_ptr<Decoded> wanted) {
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
    std::shared_ptr<DecodingInstance> startSegment(PictureSize size) {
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

    // Gives the step's video to the parts that need it: its picture to the
    // part whose instance has decoded what it depends on.
    void assign(const DecodedStep& step, const std::shared_ptr<Decoded>& decoded) {
        const auto& bytes = segment->lastAccepted();
        const size_t videoLength = step.packet ? size_t(step.packet->header.videoLength) : bytes ? bytes->size() : 0;
        if (!bytes || !segment->size().known() || videoLength == 0) return;
        decoded->video = true;
        const std::shared_ptr<Decoded>& wanted = decoded;
        if (!current) current = newPart({}, true);
        if (!step.packet) return add(overlap ? overlap : current, bytes, wanted);  // a flush

        const Packet& packet = *step.packet;
        m4v::PayloadScan scan = m4v::scanPayload(packet.video(), size_t(packet.header.videoLength), vol);
        if (scan.vol) {
            vol = scan.vol;
            const m4v::Unit headers = m4v::configHeaders(scan, size_t(packet.header.videoLength));
            volHeaders.assign(packet.video() + headers.begin, packet.video() + headers.end);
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

    // Runs the stream's rules over the file as next()'s own decoding will,
    // handing it each packet read and planning each decode it will make.
    void readStream() {
        try {
            StreamDecodingOptions rules;
            rules.name = options.name;
            rules.size = options.size;
            rules.makeDecoder = [this](PictureSize size) { return startSegment(size); };
            auto forward = [this](Packet& packet) {
                ReadPacket record;
                bool more = false;
                try {
                    more = read(packet);
                } catch (const DamagedStream&) {
                    record.error = std::current_exception();
                }
                record.events = std::exchange(pendingEvents, {});
                if (more) record.packet = std::make_shared<Packet>(packet);
                const std::exception_ptr error = record.error;
                push(std::move(record));
                if (error) std::rethrow_exception(error);
                return more;
            };
            StreamDecoding decoding(forward, std::move(first), rules);
            DecodedStep step;
            for (;;) {
                {
                    std::unique_lock<std::mutex> lock(mutex);
                    readerWakes.wait(lock, [this] {
                        return stopping || (unfinishedParts < windowParts && decodes.size() < kMaxStepsAhead);
                    });
                    if (stopping) return;
                }
                if (!decoding.next(step)) break;
                auto decoded = std::make_shared<Decoded>();
                decoded->output = segment->last();
                if (decoded->output.pcmBytes > 0)
                    decoded->pcm.assign(decoded->output.pcm, decoded->output.pcm + decoded->output.pcmBytes / 2);
                assign(step, decoded);
                if (!decoded->video) decoded->ready = true;
                step.buffers.reset();
                push(std::move(decoded));
            }
        } catch (...) {
            // next()'s decoding meets the same error in its place; should it
            // ask for more, it is given this one.
            auto end = std::make_shared<Decoded>();
            end->end = true;
            end->error = std::current_exception();
            ReadPacket record;
            record.error = end->error;
            record.events = std::exchange(pendingEvents, {});
            push(std::move(record));
            push(std::move(end));
        }
        close(overlap);
        close(current);
    }

    // The next decode's record, its picture decoded; throws the reading
    // thread's error past its end.
    std::shared_ptr<Decoded> takeDecode() {
        std::unique_lock<std::mutex> lock(mutex);
        callerWakes.wait(lock, [this] { return !decodes.empty(); });
        std::shared_ptr<Decoded> decoded = decodes.front();
        if (decoded->end) std::rethrow_exception(decoded->error);
        decodes.pop_front();
        readerWakes.notify_one();
        if (!decoded->ready) {
            head = decoded->part.get();
            roomMade.notify_all();
            callerWakes.wait(lock, [&] { return decoded->ready || decoded->part->error; });
            head = nullptr;
        }
        if (!decoded->ready) std::rethrow_exception(decoded->part->error);
        aheadBytes -= decoded->picture.size();
        roomMade.notify_all();
        return decoded;
    }

    // The next packet read, its deferred events run first.
    bool takePacket(Packet& packet) {
        ReadPacket record;
        {
            std::unique_lock<std::mutex> lock(mutex);
            callerWakes.wait(lock, [this] { return !packets.empty(); });
            record = std::move(packets.front());
            packets.pop_front();
        }
        for (const auto& event : record.events) event();
        if (record.error) std::rethrow_exception(record.error);
        if (!record.packet) return false;
        packet = std::move(*record.packet);
        return true;
    }

    // Whether `instance` may decode `part`: a part that starts an
    // instance's stretch needs one that has decoded nothing yet.
    static bool fits(const std::shared_ptr<LibraryDecoder>& instance, const Part& part) {
        return instance && instance->size() == part.size && (!part.startsInstance || instance->decodes() == 0);
    }

    // Takes the parts in stream order, each once an instance that fits it is
    // at hand. A worker that can get no instance (the table full of other
    // decodings' instances, or no memory) stops before it takes a part, so
    // the parts are never handed back: every part before one a worker holds
    // has been taken, and the part the caller waits for is always on its
    // way. The last worker fails the part instead.
    void decodeParts() {
        std::shared_ptr<LibraryDecoder> instance;
        for (;;) {
            std::shared_ptr<Part> part;
            std::exception_ptr noInstance;
            {
                std::unique_lock<std::mutex> lock(mutex);
                for (;;) {
                    partQueued.wait(lock, [this] { return stopping || !waitingParts.empty(); });
                    if (stopping) {
                        lock.unlock();
                        pool->freeSpare();
                        return;
                    }
                    if (fits(instance, *waitingParts.front())) break;
                    const PictureSize size = waitingParts.front()->size;
                    lock.unlock();
                    try {
                        std::lock_guard<std::mutex> hold(instanceMutex);
                        instance.reset();
                        instance = std::make_shared<LibraryDecoder>(size);
                    } catch (...) {
                        noInstance = std::current_exception();
                    }
                    lock.lock();
                    if (!noInstance) continue;  // the part may have gone to another worker meanwhile
                    if (workingThreads > 1) {
                        --workingThreads;
                        partQueued.notify_one();  // in its place, for the part it was woken for
                        return;
                    }
                    if (!waitingParts.empty()) break;
                    noInstance = nullptr;
                }
                part = std::move(waitingParts.front());
                waitingParts.pop_front();
            }
            try {
                if (noInstance) std::rethrow_exception(noInstance);
                decodePart(*part, *instance);
            } catch (...) {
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
            std::shared_ptr<Decoded> wanted = job.wanted.lock();
            if (!wanted) continue;
            {
                std::unique_lock<std::mutex> lock(mutex);
                roomMade.wait(lock,
                              [&] { return stopping || head == &part || aheadBytes + pictureBytes <= aheadLimit; });
                if (stopping) return;
                aheadBytes += pictureBytes;
            }
            std::vector<uint8_t> picture = pool->take(pictureBytes);
            if (output.picture) std::copy(output.picture, output.picture + pictureBytes, picture.begin());
            std::lock_guard<std::mutex> lock(mutex);
            wanted->picture = std::move(picture);
            wanted->videoOutput = output;
            wanted->ready = true;
            callerWakes.notify_one();
        }
    }
};

namespace {

// next()'s stand-in for an instance: each decode is the one the reading
// thread planned for that place, its picture from the part's instance.
class ProxyDecoder : public DecodingInstance {
public:
    ProxyDecoder(ParallelStreamDecoding::Shared& shared, PictureSize size) : shared_(shared), size_(size) {}

    DecodeOutput decode(const uint8_t*, size_t) override {
        static const int16_t kNoSamples = 0;
        current_ = shared_.takeDecode();
        DecodeOutput output = current_->output;
        if (!output.picture) return output;  // rejected: all zero, as the library leaves it
        if (current_->video) {
            output = current_->videoOutput;
            shared_.shown = PicturePool::lend(shared_.pool, std::move(current_->picture));
        } else if (!shared_.shown || shared_.shown->size() != std::max<size_t>(pictureBytes(), 1)) {
            // Audio only: the picture shown stays, as on an instance.
            shared_.shown = std::make_shared<const std::vector<uint8_t>>(std::max<size_t>(pictureBytes(), 1), 0);
        }
        shown_ = shared_.shown;
        output.picture = shown_->data();
        output.width = size_.width;
        output.height = size_.height;
        output.pictureSize = int32_t(pictureBytes());
        output.pcm = current_->pcm.empty() ? &kNoSamples : current_->pcm.data();
        output.pcmBytes = current_->output.pcmBytes;
        output.tag = current_->output.tag;
        return output;
    }
    PictureSize size() const override { return size_; }

private:
    ParallelStreamDecoding::Shared& shared_;
    PictureSize size_;
    std::shared_ptr<Decoded> current_;  // holds the PCM the last decode points at
    std::shared_ptr<const std::vector<uint8_t>> shown_;
};

}  // namespace

ParallelStreamDecoding::ParallelStreamDecoding(std::function<bool(Packet&)> read, std::shared_ptr<Packet> first,
                                               StreamDecodingOptions options, ParallelDecodingOptions parallel)
    : shared_(std::make_shared<Shared>()) {
    Shared& shared = *shared_;
    const unsigned threads = std::max(2u, parallel.threads);
    shared.read = std::move(read);
    shared.first = std::make_shared<Packet>(*first);
    shared.options = options;
    shared.partBytes = parallel.partBytes
                           ? parallel.partBytes
                           : size_t(std::min<uint64_t>(parallel.fileSize / (threads * kPartsPerThreadInFile),
                                                       ParallelDecodingOptions::kMaxPartBytes));
    shared.aheadLimit = parallel.aheadBytes ? parallel.aheadBytes : kAheadBytesPerThread * threads;
    shared.windowParts = kPartsPerThread * threads + 2;
    shared.threads = threads;
    // The caller's thread runs the stream's rules itself, with the decodes
    // the other threads make for it.
    options.makeDecoder = [&shared](PictureSize size) { return std::make_shared<ProxyDecoder>(shared, size); };
    decoding_ = std::make_unique<StreamDecoding>([&shared](Packet& packet) { return shared.takePacket(packet); },
                                                 std::move(first), std::move(options));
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
    // Started here, not in the constructor: the read function may defer to this object.
    if (!shared_->reader.joinable()) shared_->start();
    return decoding_->next(step);
}

size_t ParallelStreamDecoding::packets() const { return decoding_->packets(); }

size_t ParallelStreamDecoding::videoBeforeVol() const { return decoding_->videoBeforeVol(); }

size_t ParallelStreamDecoding::losses() const { return decoding_->losses(); }

PictureSize ParallelStreamDecoding::pictureSize() const { return decoding_->pictureSize(); }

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
