// Each subcommand adds itself to the application; its callback does the work
// and throws ToolError to fail.
#pragma once

#include <CLI/CLI.hpp>

namespace tarnel {

void addDecodeCommand(CLI::App& app);
void addInfoCommand(CLI::App& app);
void addPackCommand(CLI::App& app);
void addSnapshotCommand(CLI::App& app);
void addContactCommand(CLI::App& app);
void addRemuxCommand(CLI::App& app);

}  // namespace tarnel
