// Each subcommand adds itself to the application; its callback does the work
// and throws ToolError to fail.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <string>
#include <vector>

namespace tarnel {

void addDecodeCommand(CLI::App& app);
void addInfoCommand(CLI::App& app);
void addPackCommand(CLI::App& app);
void addSnapshotCommand(CLI::App& app);
void addContactCommand(CLI::App& app);
void addRemuxCommand(CLI::App& app);
void addVerifyCommand(CLI::App& app);
void addFramesCommand(CLI::App& app);
void addReplayCommand(CLI::App& app);
extern const char* const kRemuxDescription;

// Parses the command line with the commands `addCommands` adds and runs the
// one named; returns the exit status.
int runTool(int argc, char** argv, const std::function<void(CLI::App&)>& addCommands);

// The command line runTool was given, program name first.
const std::vector<std::string>& commandLine();

// Where tarnel-NAME (remux, relay) is, from the running tarnel program: in
// the libexec folder as installed, and alike in the build tree.
std::string helperProgram(const std::string& name);

// libavcodec's second look at a file's video (tarnel remux
// --video-damage-list, in the program that links it): the packets whose
// video it finds damaged inside. Throws ToolError when it cannot run.
std::vector<size_t> videoDamageByLibavcodec(const std::string& path);

// --reconnect, for the commands that read live inputs: a dropped tcp://
// input is connected again instead of ending.
void addReconnectFlag(CLI::App* command);

// With a live input among `inputs`, SIGINT, SIGTERM and SIGHUP end it as
// if its peer had closed, so the command completes its outputs.
void endLiveInputsOnSignals(const std::vector<std::string>& inputs);

// Runs `command` on each input in turn (calling endLiveInputsOnSignals). With several, a failing one is
// reported and the others still run; then a ToolError says how many failed.
void runEachInput(const std::vector<std::string>& inputs,
                  const std::function<void(const std::string& input, size_t position)>& command);

}  // namespace tarnel
