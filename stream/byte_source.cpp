/*
 * Opens a path as a regular file or as one of the process's shared live streams, and hands out
 * sources that read it. Sources on one live path each keep their own position, while a single
 * LiveStream owns the descriptor, the kept start and the count of bytes taken so far. A live read
 * goes through readAt, which answers from the kept start or passes to readStream, which reconnects
 * when allowed, and readOnce, which waits for data. The two globals apply to every live stream at
 * once.
 */
#include "stream/byte_source.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "stream/stream_error.h"

namespace tarnel {
namespace {

class FileSource : public ByteSource {
public:
    explicit FileSource(const std::string& path) : path_(path), file_(std::fopen(path.c_str(), "rb"), &std::fclose) {
        if (!file_) throw StreamError(path + ": cannot open: " + std::strerror(errno));
        struct stat info;
        // The type is checked on the open descriptor, so the file judged is the one that will be
        // read. A throw here still closes it, because file_ is already constructed.
        if (fstat(fileno(file_.get()), &info) != 0 || !S_ISREG(info.st_mode))
            throw StreamError(path + ": not a regular file (use - for standard input)");
        size_ = uint64_t(info.st_size);
    }
    size_t read(uint8_t* data, size_t size) override {
        size_t got = std::fread(data, 1, size, file_.get());
        if (got == 0 && std::ferror(file_.get()))
            throw StreamError(path_ + ": read error: " + std::strerror(errno));
        return got;
    }
    std::optional<uint64_t> size() const override { return size_; }
    bool seek(uint64_t offset) override { return fseeko(file_.get(), off_t(offset), SEEK_SET) == 0; }

private:
    std::string path_;
    std::unique_ptr<FILE, int (*)(FILE*)> file_;
    uint64_t size_ = 0;
};

bool reconnectLive = false;
std::atomic<bool> liveStopped{false};

// A connection or pipe, read once by whichever source gets there first; its
// first kLiveReplayBytes are kept for the sources opened after.
class LiveStream {
public:
    explicit LiveStream(const std::string& path) : path_(path) {
        if (path == "-") {
            fd_ = STDIN_FILENO;
        } else {
            address_ = *parseTcpAddress(path);
            fd_ = connectTcp();
            if (fd_ < 0) throw StreamError(path + ": cannot connect: " + lastError_);
        }
    }

    // The lock is held through a read that may block, so sources on one stream take turns and
    // kept_ and streamPosition_ change together. A short count is normal: a read that begins in
    // the kept start does not go beyond it.
    size_t readAt(uint64_t position, uint8_t* data, size_t size) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (position < kept_.size()) {
            size_t n = std::min<uint64_t>(size, kept_.size() - position);
            std::memcpy(data, kept_.data() + position, n);
            return n;
        }
        if (position != streamPosition_)
            throw StreamError(path_ + ": the start of a live input can be read again only up to " +
                              std::to_string(kLiveReplayBytes >> 20) + " MB");
        size_t got = readStream(data, size);
        streamPosition_ += got;
        // Bytes are kept only while kept_ reaches exactly to the read position and the whole read
        // fits. With 63 MB kept, a 2 MB read is delivered but not stored; streamPosition_ is then
        // past kept_.size(), so nothing is added again and kept_ never has a hole.
        if (kept_.size() == position && kept_.size() + got <= kLiveReplayBytes)
            kept_.insert(kept_.end(), data, data + got);
        return got;
    }

private:
    int connectTcp() {
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        int status = getaddrinfo(address_.host.c_str(), address_.port.c_str(), &hints, &found);
        if (status != 0) {
            lastError_ = gai_strerror(status);
            return -1;
        }
        int fd = -1;
        // Tries the resolved addresses in turn until one accepts. A failed descriptor is closed
        // and reset to -1, which keeps the loop going.
        for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
            fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
            if (fd < 0) continue;
            if (connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
                lastError_ = std::strerror(errno);
                close(fd);
                fd = -1;
            }
        }
        freeaddrinfo(found);
        return fd;
    }

    size_t readOnce(uint8_t* data, size_t size) {
        for (;;) {
            // Wakes up now and then to see whether the input was stopped.
            pollfd ready{fd_, POLLIN, 0};
            // Checked before each wait of at most 100 ms, so a stop is noticed even when the peer
            // sends nothing.
            if (liveStopped) return 0;
            int status = poll(&ready, 1, 100);
            if (status == 0 || (status < 0 && errno == EINTR)) continue;
            ssize_t got = ::read(fd_, data, size);
            if (got >= 0) return size_t(got);
            if (errno == EINTR) continue;
            lastError_ = std::strerror(errno);
            if (!address_.host.empty()) return 0;  // a dropped connection ends or reconnects
            throw StreamError(path_ + ": read error: " + lastError_);
        }
    }

    size_t readStream(uint8_t* data, size_t size) {
        for (;;) {
            if (fd_ < 0) return 0;
            size_t got = readOnce(data, size);
            // An empty host marks standard input, since parseTcpAddress never returns one; its end
            // is final. A connection's end is final too, unless reconnecting is on and nothing was
            // stopped.
            if (got > 0 || address_.host.empty() || !reconnectLive || liveStopped) return got;
            std::fprintf(stderr, "tarnel: %s: the connection dropped; connecting again\n", path_.c_str());
            close(fd_);
            // If a stop comes during the pauses, fd_ stays -1 and later reads return 0 at the top
            // of the outer loop.
            fd_ = -1;
            // Pauses of 0.1 s doubling up to 5 s: a camera that restarts is
            // found soon, one that stays away is not flooded.
            for (auto pause = std::chrono::milliseconds(100); fd_ < 0;
                 pause = std::min(pause * 2, std::chrono::milliseconds(5000))) {
                std::this_thread::sleep_for(pause);
                if (liveStopped) return 0;
                fd_ = connectTcp();
            }
            std::fprintf(stderr, "tarnel: %s: connected again\n", path_.c_str());
        }
    }

    std::string path_;
    TcpAddress address_;
    int fd_ = -1;
    std::string lastError_;
    std::mutex mutex_;
    std::vector<uint8_t> kept_;
    uint64_t streamPosition_ = 0;
};

class LiveSource : public ByteSource {
public:
    explicit LiveSource(LiveStream& stream) : stream_(stream) {}
    size_t read(uint8_t* data, size_t size) override {
        size_t got = stream_.readAt(position_, data, size);
        position_ += got;
        return got;
    }
    std::optional<uint64_t> size() const override { return std::nullopt; }

private:
    LiveStream& stream_;
    uint64_t position_ = 0;
};

LiveStream& liveStream(const std::string& path) {
    static std::mutex mutex;
    static std::map<std::string, std::unique_ptr<LiveStream>> streams;
    std::lock_guard<std::mutex> lock(mutex);
    auto& stream = streams[path];
    // When connecting fails, the constructor throws and the entry stays null, so a later open of
    // the same path tries again. Entries are never removed, so the references held by sources stay
    // valid.
    if (!stream) stream = std::make_unique<LiveStream>(path);
    return *stream;
}

}  // namespace

std::optional<TcpAddress> parseTcpAddress(const std::string& path) {
    const std::string scheme = "tcp://";
    if (path.compare(0, scheme.size(), scheme) != 0) return std::nullopt;
    std::string rest = path.substr(scheme.size());
    // The last colon is the separator, which leaves an IPv6 host whole: [::1]:5000 gives ::1 and
    // 5000 once the brackets are off. An empty host or port is refused, but the port is not
    // checked to be a number.
    size_t colon = rest.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == rest.size()) return std::nullopt;
    TcpAddress address{rest.substr(0, colon), rest.substr(colon + 1)};
    // [::1]:5000
    if (address.host.size() > 2 && address.host.front() == '[' && address.host.back() == ']')
        address.host = address.host.substr(1, address.host.size() - 2);
    return address;
}

bool isLiveInput(const std::string& path) { return path == "-" || parseTcpAddress(path).has_value(); }

void setLiveReconnect(bool reconnect) { reconnectLive = reconnect; }

void stopLiveInputs() { liveStopped = true; }

std::unique_ptr<ByteSource> openByteSource(const std::string& path) {
    if (path.compare(0, 6, "tcp://") == 0 && !parseTcpAddress(path))
        throw StreamError(path + ": not an address of the form tcp://HOST:PORT");
    if (isLiveInput(path)) return std::make_unique<LiveSource>(liveStream(path));
    return std::make_unique<FileSource>(path);
}

}  // namespace tarnel
