// Streams read in push mode (fdsrc, tcpclientsrc: no index, nothing known
// ahead) with both of the element's pads linked: one with only video, one
// with only audio and one with no packet at all each end, again and again.
// Pipelines run as gst-launch-1.0 runs them (launchAsGstLaunch).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <thread>

#include "element_runner.h"
#include "tool_runner.h"

namespace tarnel_gst_test {
namespace {

// Serves a file once on 127.0.0.1, on a port of the system's choice.
class OneShotServer {
public:
    explicit OneShotServer(const std::string& file) : bytes_(tarnel_test::readFile(file)) {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), length), 0);
        EXPECT_EQ(listen(listener_, 1), 0);
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~OneShotServer() {
        thread_.join();
        close(listener_);
    }
    int port() const { return port_; }

private:
    void serve() {
        pollfd waiting{listener_, POLLIN, 0};
        if (poll(&waiting, 1, 10000) != 1) return;
        int client = accept(listener_, nullptr, nullptr);
        for (size_t sent = 0; client >= 0 && sent < bytes_.size();) {
            ssize_t wrote = send(client, bytes_.data() + sent, bytes_.size() - sent, MSG_NOSIGNAL);
            if (wrote <= 0) break;
            sent += size_t(wrote);
        }
        if (client >= 0) close(client);
    }

    std::string bytes_;
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
};

struct Stream {
    const char* name;
    std::string file;
    bool packets;  // false: the run ends in an error
};

TEST(PushMode, OneSidedAndEmptyStreamsEndWithBothPadsLinked) {
    initGstreamer();
    std::string zeros = tarnel_test::scratchDir() + "/zeros.tpk";
    tarnel_test::writeFile(zeros, std::string(4096, '\0'));
    std::string empty = tarnel_test::scratchDir() + "/empty.tpk";
    tarnel_test::writeFile(empty, "");
    const std::vector<Stream> streams{
        {"video_only", tarnel_test::packFixture("video/xvid_352x288_nob.m4v"), true},
        {"audio_only", audioOnlyFile(), true},
        {"zeros", zeros, false},
        {"empty", empty, false},
    };
    // Each of tarneldec and tarneldemux half of the runs.
    constexpr int kRuns = 20;
    for (const Stream& stream : streams)
        for (bool tcp : {false, true})
            for (int run = 0; run < kRuns; ++run) {
                const char* element = run % 2 ? "tarneldemux" : "tarneldec";
                SCOPED_TRACE(std::string(stream.name) + " " + element + (tcp ? " tcpclientsrc" : " fdsrc") + " run " +
                             std::to_string(run));
                int fd = -1;
                std::unique_ptr<OneShotServer> server;
                std::string source;
                if (tcp) {
                    server = std::make_unique<OneShotServer>(stream.file);
                    source = "tcpclientsrc host=127.0.0.1 port=" + std::to_string(server->port());
                } else {
                    fd = open(stream.file.c_str(), O_RDONLY);
                    source = "fdsrc fd=" + std::to_string(fd);
                }
                Ending ending = launchAsGstLaunch(source + " ! tarnelparse ! " + element +
                                       " name=d d.video ! queue ! fakesink d.audio ! queue ! fakesink");
                if (fd >= 0) close(fd);
                ASSERT_FALSE(ending.timedOut);
                if (stream.packets) {
                    ASSERT_TRUE(ending.eos) << ending.error;
                } else {
                    ASSERT_FALSE(ending.eos);
                    ASSERT_FALSE(ending.error.empty());
                }
            }
}

}  // namespace
}  // namespace tarnel_gst_test
