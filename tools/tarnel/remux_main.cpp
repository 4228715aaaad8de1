// tarnel-remux: `tarnel remux`, run by the tarnel program as argv
// "tarnel remux ...", apart from it because it links FFmpeg's libraries.
#include "commands.h"

int main(int argc, char** argv) {
    return tarnel::runTool(argc, argv, [](CLI::App& app) { tarnel::addRemuxCommand(app); });
}
