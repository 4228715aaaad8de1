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
// command tenfold, so it is a program of its own, run in place of this one.
[[noreturn]] void runRemux(char** argv) {
    const std::string program = tarnel::remuxProgram();
    execv(program.c_str(), argv);
    std::fprintf(stderr, "tarnel: cannot run %s: %s\n", program.c_str(), std::strerror(errno));
    std::exit(tarnel::kExitFailure);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "remux") == 0) runRemux(argv);
    return tarnel::runTool(argc, argv, [](CLI::App& app) {
        tarnel::addDecodeCommand(app);
        tarnel::addInfoCommand(app);
        tarnel::addPackCommand(app);
        tarnel::addSnapshotCommand(app);
        tarnel::addContactCommand(app);
        // Listed for --help; `tarnel remux ...` runs tarnel-remux before parsing.
        app.add_subcommand("remux", tarnel::kRemuxDescription);
    });
}
