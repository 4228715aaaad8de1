// tarnel: the command-line host of the Tarnel decoding library.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "commands.h"
#include "tool_error.h"

namespace {

// remux links FFmpeg's libraries, whose loading would slow every other
// command tenfold, relay GStreamer's RTSP server, and serve is a Python
// program, so each is a program of its own (tarnel-remux, tarnel-relay,
// tarnel-serve), run in place of this one. TARNEL_TOOL names this program
// to them (serve runs remux for its exports).
[[noreturn]] void runHelper(const std::string& name, char** argv) {
    const std::string program = tarnel::helperProgram(name);
    char self[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length > 0) setenv("TARNEL_TOOL", std::string(self, size_t(length)).c_str(), 1);
    execv(program.c_str(), argv);
    std::fprintf(stderr, "tarnel: cannot run %s: %s\n", program.c_str(), std::strerror(errno));
    std::exit(tarnel::kExitFailure);
}

}  // namespace

int main(int argc, char** argv) {
    for (const char* helper : {"remux", "relay", "serve"})
        if (argc > 1 && std::strcmp(argv[1], helper) == 0) runHelper(helper, argv);
    return tarnel::runTool(argc, argv, [](CLI::App& app) {
        tarnel::addDecodeCommand(app);
        tarnel::addInfoCommand(app);
        tarnel::addPackCommand(app);
        tarnel::addSnapshotCommand(app);
        tarnel::addContactCommand(app);
        tarnel::addFramesCommand(app);
        tarnel::addVerifyCommand(app);
        tarnel::addReplayCommand(app);
        // Listed for --help; `tarnel remux ...` runs tarnel-remux before parsing, and so on.
        app.add_subcommand("remux", tarnel::kRemuxDescription);
        app.add_subcommand("relay", "Re-serve a packet stream as standard RTSP without re-encoding, and record it.");
        app.add_subcommand("serve", "Show a folder of recordings in the web browser: timeline, playback, exact pictures, export.");
    });
}
