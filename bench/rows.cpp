/*
 * Registers a closure that builds a pass, runs it once untimed and then times it, scaling the
 * counts of one pass by the iterations.
 */
#include "rows.h"

void registerRow(const std::string& group, const std::string& decoder, PassSize size,
                 std::function<Pass(std::string* skipReason)> setUp) {
    const std::string name = group + "/" + decoder;
    benchmark::RegisterBenchmark(name.c_str(), [size, setUp](benchmark::State& state) {
        std::string skipReason;
        // Runs again whenever the library re-enters this closure, so setUp must be repeatable.
        const Pass pass = setUp(&skipReason);
        if (!pass) {
            state.SkipWithError(skipReason.c_str());
            return;
        }
        pass();  // warms caches and lets decoders settle on the stream
        for (auto _ : state) {
            pass();
            benchmark::ClobberMemory();
        }
        state.SetItemsProcessed(state.iterations() * size.items);
        state.SetBytesProcessed(state.iterations() * size.bytes);
    });
}
