// How the benchmark rows are named and counted. A row is "<group>/<decoder>":
// scripts/bench-compare.sh divides the tarnel row of a group by each other
// row of the same group.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <string>

// What one pass over a row's input decodes.
struct PassSize {
    int64_t items;  // samples, frames, rows, pictures or packets
    int64_t bytes;  // coded bytes read
};

// Registers a row that runs pass() once per iteration; setUp() runs once
// before timing and returns the pass, or an empty function to skip the row
// with the reason in *skipReason.
using Pass = std::function<void()>;
void registerRow(const std::string& group, const std::string& decoder, PassSize size,
                 std::function<Pass(std::string* skipReason)> setUp);
