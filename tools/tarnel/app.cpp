// The command line shared by the tarnel program and its remux program:
// the application, its error handling and exit statuses.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "commands.h"
#include "output/temporary_output.h"
#include "stream/byte_source.h"
#include "stream/packet_stream.h"
#include "stream/stream_decoding.h"
#include "stream/stream_error.h"
#include "tool_error.h"

namespace tarnel {
namespace {

// Takes one command line from parsing to exit status. runTool stores the arguments, lets its
// caller register subcommands and parses, which runs the chosen callback; it then commits the
// outputs, or commits or discards them by the type of the exception that arrives. The two
// variables here live as long as the process: noteRecovered sets a flag that turns a successful
// end into kExitRecovered, and commandLine hands out the stored arguments. Commands with several
// inputs go through runEachInput, which keeps one input's failure from undoing another's outputs.
bool recovered = false;
std::vector<std::string> arguments;

}  // namespace

const std::vector<std::string>& commandLine() { return arguments; }

void noteRecovered() { recovered = true; }

std::string helperProgram(const std::string& name) {
    char self[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) return "tarnel-" + name;
    std::string path(self, size_t(length));
    // The + 1 keeps the slash: /usr/bin/tarnel is cut to /usr/bin/ before the relative folder is
    // joined on. The folder macro is a string literal, merged with its neighbour at compile time.
    return path.substr(0, path.rfind('/') + 1) + TARNEL_BIN_TO_REMUX "/tarnel-" + name;
}

std::vector<size_t> videoDamageByLibavcodec(const std::string& path) {
    const std::string program = helperProgram("remux");
    // posix_spawn wants writable char pointers, so the strings live in this array, which must
    // outlast the call.
    std::string args[] = {"tarnel", "remux", "--video-damage-list", path};
    char* argv[] = {args[0].data(), args[1].data(), args[2].data(), args[3].data(), nullptr};
    int out[2];
    if (pipe(out) != 0) throw ToolError(std::string("cannot make a pipe: ") + std::strerror(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    pid_t child;
    const int spawned = posix_spawn(&child, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent has to drop its copy of the write end. While it stays open, the read loop below
    // never sees end of file, even after the child exits.
    close(out[1]);
    // posix_spawn returns the error number instead of setting errno, hence strerror(spawned).
    if (spawned != 0) {
        close(out[0]);
        throw ToolError("cannot run " + program + " for --check-video: " + std::strerror(spawned));
    }
    std::string listed;
    char buffer[4096];
    // Reads to end of file before waiting for the child: a child blocked on a full pipe would
    // never exit. An interrupted read is tried again.
    for (ssize_t got; (got = read(out[0], buffer, sizeof buffer)) != 0;) {
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) break;
        listed.append(buffer, size_t(got));
    }
    close(out[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // The check reads as remux reads: damage it skips is reported by this program's own pass.
    if (!WIFEXITED(status) || (WEXITSTATUS(status) != kExitClean && WEXITSTATUS(status) != kExitRecovered))
        throw ToolError(path + ": the libavcodec check of its video failed");
    std::vector<size_t> packets;
    size_t at = 0;
    // One packet number per line: "3\n17\n" gives 3 and 17. Empty lines are passed over, and a
    // last line without a newline still counts.
    while (at < listed.size()) {
        size_t end = listed.find('\n', at);
        if (end == std::string::npos) end = listed.size();
        if (end > at) packets.push_back(std::stoul(listed.substr(at, end - at)));
        at = end + 1;
    }
    return packets;
}

const char* const kRemuxDescription = "Rewrap packet stream files as Matroska, MP4 or QuickTime without re-encoding.";

namespace {

extern "C" void endLiveInput(int) { stopLiveInputs(); }

}  // namespace

void addReconnectFlag(CLI::App* command) {
    command->add_flag_callback(
        "--reconnect", [] { setLiveReconnect(true); },
        "With a tcp:// input, connect again when the camera drops (after 0.1 s, doubling up to 5 s, each drop "
        "reported) instead of ending; Ctrl-C ends the recording");
}

void endLiveInputsOnSignals(const std::vector<std::string>& inputs) {
    // Ctrl-C is how a recording from a live input ends: the input ends as if
    // its peer had closed, and the outputs are completed, where for a file
    // (removeOutputsOnSignals) they are removed.
    if (std::any_of(inputs.begin(), inputs.end(), isLiveInput)) {
        // The braces zero sa_flags, so SA_RESTART is off and a blocking read returns with EINTR
        // when the signal comes.
        struct sigaction action {};
        action.sa_handler = endLiveInput;
        for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
    }
}

void runEachInput(const std::vector<std::string>& inputs,
                  const std::function<void(const std::string& input, size_t position)>& command) {
    endLiveInputsOnSignals(inputs);
    // A single input's exception goes to runTool with its type intact, so a DamagedStream still
    // gets its outputs committed there.
    if (inputs.size() == 1) return command(inputs[0], 0);
    size_t failed = 0;
    for (size_t position = 0; position < inputs.size(); ++position) {
        // Taken before the command opens anything, so a discard reaches back only to this input's
        // outputs.
        const size_t mark = outputMark();
        try {
            command(inputs[position], position);
        } catch (const UsageError&) {
            // Ends the whole run instead of counting as one failed input, so that runTool can
            // answer with kExitUsage.
            throw;
        } catch (const std::runtime_error& error) {  // ToolError, StreamError, LibraryError
            // A strict stop leaves whole files of what came before; any
            // other failure leaves nothing of this input's.
            if (!dynamic_cast<const DamagedStream*>(&error)) discardOutputsSince(mark);
            std::fflush(stdout);
            std::fprintf(stderr, "tarnel: %s\n", error.what());
            ++failed;
        }
    }
    if (failed) {
        // The inputs that succeeded keep their outputs.
        commitOutputs();
        // Thrown only after the commit: runTool answers a ToolError with fail, which discards what
        // is still uncommitted.
        throw ToolError(std::to_string(failed) + " of " + std::to_string(inputs.size()) + " inputs failed");
    }
}

}  // namespace tarnel

namespace {

// Nothing of a failed command is left under an output's name.
int fail(const std::exception& error, int status) {
    tarnel::discardOutputs();
    std::fflush(stdout);
    std::fprintf(stderr, "tarnel: %s\n", error.what());
    return status;
}

}  // namespace

int tarnel::runTool(int argc, char** argv, const std::function<void(CLI::App&)>& addCommands) {
    CLI::App app("Decodes, inspects and builds Tarnel media packet streams.", "tarnel");
    app.footer("Exit status: 0 done, 1 failed (the message says where and why), 2 usage error,\n"
               "3 done but damaged bytes were skipped (each range is reported; --strict stops instead).");
    app.set_version_flag("--version", "tarnel " TARNEL_VERSION);
    app.require_subcommand(1);
    tarnel::arguments.assign(argv, argv + argc);
    addCommands(app);
    tarnel::removeOutputsOnSignals();
    try {
        // CLI11 runs the chosen subcommand's callback inside parse, so the commands' own
        // exceptions surface here beside the parser's.
        app.parse(argc, argv);
        tarnel::commitOutputs();
    } catch (const CLI::ParseError& error) {
        // Help and version requests arrive as ParseError too. exit prints their text and returns 0
        // for them, nonzero for a real usage error.
        int code = app.exit(error);
        return code == 0 ? tarnel::kExitClean : tarnel::kExitUsage;
    } catch (const tarnel::UsageError& error) {
        return fail(error, tarnel::kExitUsage);
    } catch (const tarnel::ToolError& error) {
        return fail(error, tarnel::kExitFailure);
    } catch (const tarnel::DamagedStream& error) {
        // --strict stopped at damage: what came before it is whole.
        try {
            // Needs its own try: an exception thrown in a handler is not caught by the handlers
            // next to it.
            tarnel::commitOutputs();
        } catch (const tarnel::ToolError& renameError) {
            return fail(renameError, tarnel::kExitFailure);
        }
        return fail(error, tarnel::kExitFailure);
    } catch (const tarnel::StreamError& error) {
        return fail(error, tarnel::kExitFailure);
    } catch (const tarnel::LibraryError& error) {
        return fail(error, tarnel::kExitFailure);
    }
    return tarnel::recovered ? tarnel::kExitRecovered : tarnel::kExitClean;
}
