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
// command tenfold, and relay GStreamer's RTSP server, so each is a program
// of its own (tarnel-remux, tarnel-relay), run in place of this one.
[[noreturn]] void runHelper(const std::string& name, char** argv) {
    const std::string program = tarnel::helperProgram(name);
    execv(program.c_str(), argv);
    std::fprintf(stderr, "tarnel: cannot run %s: %s\n", program.c_str(), std::strerror(errno));
    std::exit(tarnel::kExitFailure);
}

}  // namespace

int main(int argc, char** argv) {
    for (const char* helper : {"remux", "relay"})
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
        // Listed for --help; `tarnel remux ...` runs tarnel-remux before parsing.
        app.add_subcommand("remux", tarnel::kRemuxDescription);
        app.add_subcommand("relay", "Re-serve a packet stream as standard RTSP without re-encoding, and record it.");
    });
}
