// Checksums in place of the data: one MD5 over all pictures (I420 bytes,
// in output order) and one over all PCM (s16le bytes), one line each:
// "video md5 <hex>" and "audio md5 <hex>", or "no video" and "no audio"
// where there was nothing to sum. As the audio output only the audio line
// is written. Where the picture size or the audio codec
// changes, a line saying so ("video from packet 250: 1280x720") starts a
// new checksum of the part after it. An appended report is headed by a
// line naming its input ("file clip.tpk").
//
// MD5 of a 1280x720 picture takes about as long as decoding it, so the
// pictures are summed on a thread of their own, a few pictures behind the
// decoding; the audio, a few hundred bytes a packet, is summed in place.
#include <md5.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "output/output.h"
#include "output/output_file.h"

namespace tarnel {
namespace {

struct Part {
    std::string change;  // empty for the first part
    MD5_CTX md5;
    bool summed = false;

    explicit Part(const std::string& what) : change(what) { MD5Init(&md5); }
};

// Sums byte blocks into their contexts on a thread of its own, in the order
// they were added. Holds at most kDepth blocks; add() waits for room.
class HashingThread {
public:
    HashingThread() : thread_([this] { run(); }) {}
    ~HashingThread() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

    void add(MD5_CTX* context, const uint8_t* bytes, size_t size) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return pending_.size() < kDepth; });
        std::vector<uint8_t> block;
        if (!spare_.empty()) {
            block = std::move(spare_.back());
            spare_.pop_back();
        }
        block.assign(bytes, bytes + size);
        pending_.push_back({context, std::move(block)});
        changed_.notify_all();
    }

    // Returns once every block added is summed.
    void drain() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return pending_.empty() && !busy_; });
    }

private:
    static constexpr size_t kDepth = 4;
    struct Block {
        MD5_CTX* context;
        std::vector<uint8_t> bytes;
    };

    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
            if (pending_.empty()) return;
            Block block = std::move(pending_.front());
            pending_.pop_front();
            busy_ = true;
            lock.unlock();
            MD5Update(block.context, block.bytes.data(), block.bytes.size());
            lock.lock();
            busy_ = false;
            spare_.push_back(std::move(block.bytes));
            changed_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Block> pending_;
    std::vector<std::vector<uint8_t>> spare_;  // buffers of summed blocks, reused
    bool busy_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

class Md5Output : public Output {
public:
    Md5Output(const OutputPlace& place, const StreamFormat& format, bool withVideo)
        : file_(place.path, place.append), heading_(place.heading), pictureBytes_(format.pictureBytes()),
          withVideo_(withVideo) {}
    void writePicture(const uint8_t* i420) override {
        if (video_.empty()) video_.emplace_back("");
        hashing_.add(&video_.back().md5, i420, pictureBytes_);
        video_.back().summed = true;
    }
    void writeAudio(const int16_t* samples, size_t count) override {
        if (audio_.empty()) audio_.emplace_back("");
        toS16le(samples, count, bytes_);
        MD5Update(&audio_.back().md5, bytes_.data(), bytes_.size());
        audio_.back().summed = true;
    }
    bool holdsParts() const override { return true; }
    void startPictures(const StreamFormat& format, const std::string& change) override {
        pictureBytes_ = format.pictureBytes();
        video_.emplace_back(change);
    }
    void startAudio(const StreamFormat&, const std::string& change) override { audio_.emplace_back(change); }
    void finish() override {
        hashing_.drain();
        if (!heading_.empty()) file_.write(heading_ + "\n");
        if (withVideo_) writeParts("video", video_);
        writeParts("audio", audio_);
        file_.close();
    }

private:
    void writeParts(const char* kind, std::deque<Part>& parts) {
        if (parts.empty()) parts.emplace_back("");
        char hex[MD5_DIGEST_STRING_LENGTH];
        for (Part& part : parts) {
            if (!part.change.empty()) file_.write(std::string(kind) + " from " + part.change + "\n");
            file_.write(part.summed ? std::string(kind) + " md5 " + MD5End(&part.md5, hex) + "\n"
                                    : std::string("no ") + kind + "\n");
        }
    }

    OutputFile file_;
    std::string heading_;
    size_t pictureBytes_;
    bool withVideo_;
    std::deque<Part> video_;  // a deque: the hashing thread holds pointers to its parts' contexts
    std::deque<Part> audio_;
    std::vector<uint8_t> bytes_;
    HashingThread hashing_;  // last: stopped before the parts it sums into go
};

}  // namespace

std::unique_ptr<Output> openMd5(const OutputPlace& place, const StreamFormat& format, OutputKind kind) {
    return std::make_unique<Md5Output>(place, format, kind == OutputKind::Pictures);
}

}  // namespace tarnel
