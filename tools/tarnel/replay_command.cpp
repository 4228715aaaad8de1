// tarnel replay: a stand-in for a camera. Listens on a TCP port and sends
// each client that connects the bytes of a file, as they lie in it, at the
// pace its packets' pictures are shown, as a camera sends them live.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "commands.h"
#include "stream/byte_source.h"
#include "stream/packet_pacer.h"
#include "stream/packet_stream.h"
#include "tool_error.h"

namespace tarnel {
namespace {

struct ReplayOptions {
    std::string input;
    std::string listen = "127.0.0.1:0";
    bool loop = false;
    size_t clients = 0;
};

// "[HOST:]PORT"
std::pair<std::string, std::string> splitListenAddress(const std::string& text) {
    size_t colon = text.rfind(':');
    if (colon == std::string::npos) return {"127.0.0.1", text};
    std::string host = text.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return {host, text.substr(colon + 1)};
}

int listenOn(const std::string& address, std::string& shown) {
    auto [host, port] = splitListenAddress(address);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    if (int status = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); status != 0)
        throw UsageError("--listen " + address + ": " + gai_strerror(status));
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> list(found, freeaddrinfo);
    int fd = socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
    int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (fd < 0 || bind(fd, found->ai_addr, found->ai_addrlen) != 0 || listen(fd, 8) != 0)
        throw ToolError("--listen " + address + ": " + std::strerror(errno));
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
    char name[NI_MAXHOST], service[NI_MAXSERV];
    getnameinfo(reinterpret_cast<sockaddr*>(&bound), length, name, sizeof name, service, sizeof service,
                NI_NUMERICHOST | NI_NUMERICSERV);
    shown = std::string(bound.ss_family == AF_INET6 ? "[" : "") + name + (bound.ss_family == AF_INET6 ? "]" : "") +
            ":" + service;
    return fd;
}

bool sendAll(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        ssize_t sent = send(fd, data, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        data += sent;
        size -= size_t(sent);
    }
    return true;
}

// Sends the file to one client until it leaves or the file ends: its bytes as
// they lie, so that the client's reader meets the damage a reader of the file
// meets and recovers from it alike. Each packet goes out when it is due; the
// bytes the reader skips (damage, junk) go out as they are skipped, right
// after the packet before them. A loop sends the file's bytes again from its
// first, as `cat FILE FILE ...` holds them.
void replayTo(int client, const ReplayOptions& options) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    double offset = 0;  // of this pass through the file
    try {
        do {
            PacketReader reader(options.input);
            bool connected = true;
            reader.onSkipped = [&](const uint8_t* bytes, size_t size) {
                connected = connected && sendAll(client, bytes, size);
            };
            PacketPacer pacer;
            Packet packet;
            bool any = false;
            while (connected && reader.next(packet)) {
                any = true;
                std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(
                                                          std::chrono::duration<double>(offset + pacer.due(packet))));
                connected = sendAll(client, packet.bytes.data(), packet.bytes.size());
            }
            if (!connected || !any) break;
            offset += pacer.end();
        } while (options.loop);
    } catch (const StreamError& error) {
        std::fprintf(stderr, "tarnel: %s\n", error.what());
    }
    close(client);
}

void runReplay(const ReplayOptions& options) {
    if (isLiveInput(options.input))
        throw UsageError(options.input + ": replay sends a file, read again for each client: give a file");
    PacketReader(options.input);  // fails now for a file it cannot read
    std::string shown;
    int server = listenOn(options.listen, shown);
    std::printf("tcp://%s\n", shown.c_str());
    std::fflush(stdout);
    std::vector<std::thread> clients;
    for (size_t served = 0; options.clients == 0 || served < options.clients; ++served) {
        int client = accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EINTR) continue;
            throw ToolError("--listen " + shown + ": " + std::strerror(errno));
        }
        clients.emplace_back(replayTo, client, options);
    }
    for (std::thread& thread : clients) thread.join();
    close(server);
}

}  // namespace

void addReplayCommand(CLI::App& app) {
    auto options = std::make_shared<ReplayOptions>();
    CLI::App* command = app.add_subcommand(
        "replay",
        "Stand in for a camera: send a packet stream file to each TCP client, byte for byte, at its pictures' pace.");
    command->add_option("input", options->input, "Packet stream file")->required();
    command->add_option("--listen", options->listen, "[HOST:]PORT to listen on, printed as tcp://HOST:PORT once listening; port 0 takes a free one")
        ->capture_default_str();
    command->add_flag("--loop", options->loop,
                      "Send the file again and again, the times going on (the client gets the file's bytes repeated, "
                      "as cat FILE FILE ... holds them)");
    command->add_option("--clients", options->clients,
                        "End after this many clients have been served (0: run until interrupted)")
        ->capture_default_str();
    command->callback([options] { runReplay(*options); });
}

}  // namespace tarnel
