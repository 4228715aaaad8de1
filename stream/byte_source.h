// Where a packet stream's bytes come from: a regular file, standard input
// ("-"), or a TCP connection ("tcp://HOST:PORT"). A live input (the last two)
// has no size and cannot seek, but its first bytes can be read again, so that
// a command may look at the start of a stream before it reads it through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tarnel {

// How much of a live input's start is kept to be read again.
constexpr size_t kLiveReplayBytes = size_t(64) << 20;

class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Up to `size` bytes; 0 only at the end. Throws StreamError on a failed read.
    virtual size_t read(uint8_t* data, size_t size) = 0;
    // The file's size; nullopt for a live input.
    virtual std::optional<uint64_t> size() const = 0;
    // Goes on at `offset`; false where that cannot be done (a live input).
    virtual bool seek(uint64_t offset) { (void)offset; return false; }
};

// Whether `path` names a live input rather than a file.
bool isLiveInput(const std::string& path);

// A reader of `path` from its first byte. Every source opened on one live
// input in a process shares the connection: a later one reads the kept start
// again, then goes on where the connection is. Throws StreamError.
std::unique_ptr<ByteSource> openByteSource(const std::string& path);

// Whether a live TCP input connects again, with a growing pause, when the
// peer closes or the connection fails, reporting each drop on standard
// error; otherwise the input ends there. Process-wide, as the connection is.
void setLiveReconnect(bool reconnect);

// Ends every live input at once, as if its peer had closed: a recording from
// a camera is ended this way (Ctrl-C), and completed. Safe in a signal handler.
void stopLiveInputs();

// Splits "tcp://HOST:PORT"; nullopt when `path` is not of that form.
struct TcpAddress {
    std::string host;
    std::string port;
};
std::optional<TcpAddress> parseTcpAddress(const std::string& path);

}  // namespace tarnel
