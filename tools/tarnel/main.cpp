// tarnel: the command-line host of the Tarnel decoding library.
#include <cstdio>

#include "commands.h"
#include "stream/stream_error.h"
#include "tool_error.h"

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

int fail(const std::exception& error) {
    std::fflush(stdout);
    std::fprintf(stderr, "tarnel: %s\n", error.what());
    return kExitFailure;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app("Decodes, inspects and builds Tarnel media packet streams.", "tarnel");
    app.require_subcommand(1);
    tarnel::addDecodeCommand(app);
    tarnel::addInfoCommand(app);
    tarnel::addPackCommand(app);
    tarnel::addSnapshotCommand(app);
    tarnel::addContactCommand(app);
    tarnel::addRemuxCommand(app);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        int code = app.exit(error);
        return code == 0 ? 0 : kExitUsage;
    } catch (const tarnel::ToolError& error) {
        return fail(error);
    } catch (const tarnel::StreamError& error) {
        return fail(error);
    }
    return 0;
}
