// tarnel frames: one row per picture shown, as CSV or JSON, for
// frame-timing analysis: where each picture was coded, its type, time, size,
// whether it may show damage, and the MD5 of its I420 bytes (ffmpeg's
// framemd5 of the elementary stream gives the same hashes).
#include <md5.h>

#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>

#include "commands.h"
#include "output/output_file.h"
#include "stream/frame_table.h"
#include "stream_decoder.h"
#include "tool_error.h"
#include "stream/wall_clock.h"

namespace tarnel {
namespace {

struct FramesOptions {
    std::vector<std::string> inputs;
    std::string output = "-";
    bool csv = false;
    bool json = false;
    std::string start, startFromName;
    unsigned threads = 1;  // 0: the CPUs the process may use
};

// frame.pts counts from its own input's start; pts has that input's offset on the joined timeline
// added.
struct Row {
    FrameRow frame;
    double pts;  // on the inputs' joined timeline
    std::optional<WallTime> wallclock;
    std::string md5;
};

// The size_t cast comes first so that the whole product is computed in size_t: 640x480 hashes
// 460800 bytes. MD5End returns hex itself, which is copied into the string before the array goes
// out of scope.
std::string pictureMd5(const DecodeOutput& output) {
    MD5_CTX md5;
    MD5Init(&md5);
    MD5Update(&md5, output.picture, size_t(output.width) * output.height * 3 / 2);
    char hex[MD5_DIGEST_STRING_LENGTH];
    return MD5End(&md5, hex);
}

// An unset wallclock leaves its field empty rather than dropping it, so the columns keep to the
// header that runFrames writes.
std::string csvLine(const Row& row) {
    char line[256];
    std::snprintf(line, sizeof line, "%zu,%zu,%llu,%c,%.6f,%s,%zu,%d,%s\n", row.frame.index, row.frame.packet,
                  (unsigned long long)row.frame.offset, row.frame.vop, row.pts,
                  row.wallclock ? isoText(*row.wallclock).c_str() : "", row.frame.bytes, row.frame.corrupted ? 1 : 0,
                  row.md5.c_str());
    return line;
}

// nlohmann reads a list of string-led pairs as an object, and ordered_json keeps the keys in this
// order. pts is rounded to microseconds to agree with the CSV's six decimals: 1.23456789 becomes
// 1.234568.
nlohmann::ordered_json jsonRow(const Row& row) {
    return {{"index", row.frame.index},
            {"packet", row.frame.packet},
            {"offset", row.frame.offset},
            {"vop", std::string(1, row.frame.vop)},
            {"pts", std::round(row.pts * 1e6) / 1e6},
            {"wallclock", row.wallclock ? nlohmann::ordered_json(isoText(*row.wallclock)) : nlohmann::ordered_json(nullptr)},
            {"bytes", row.frame.bytes},
            {"corrupted", row.frame.corrupted},
            {"md5", row.md5}};
}

void runFrames(const FramesOptions& options) {
    if (options.csv && options.json) throw UsageError("frames: give --csv or --json, not both");
    if (!options.start.empty() && !options.startFromName.empty())
        throw UsageError("frames: give --start or --start-from-name, not both");
    // The wall time of zero on the joined timeline, from --start or the first input's name. When
    // neither is given it stays unset and wallclock is empty throughout.
    std::optional<WallTime> firstStart;
    if (!options.start.empty()) {
        firstStart = parseWallTime(options.start);
        if (!firstStart) throw UsageError("--start " + options.start + ": give a date and time, 2026-12-23T10:00:00[+01:00]");
    }
    endLiveInputsOnSignals(options.inputs);
    OutputFile out(options.output);
    if (!options.json) out.write("index,packet,offset,vop,pts,wallclock,bytes,corrupted,md5\n");
    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    size_t index = 0;
    double end = 0;  // of the inputs so far, on the joined timeline
    for (size_t position = 0; position < options.inputs.size(); ++position) {
        const std::string& input = options.inputs[position];
        std::optional<WallTime> start = position == 0 ? firstStart : std::nullopt;
        if (!options.startFromName.empty()) {
            start = startFromName(input, options.startFromName);
            if (!start) throw UsageError(input + ": its name does not match --start-from-name " + options.startFromName);
            if (!firstStart) firstStart = start;
        }
        // A later input begins where the one before ended, or at its own start when that is later.
        double offset = end;
        // Say the first input starts at 10:00:00 and ends at 60 s. A second one named 10:01:05
        // gets offset 65, a gap of 5 s; one named 10:00:58 gets 60, so its pts does not overlap,
        // while its wallclock still counts from 10:00:58.
        if (start && firstStart) offset = std::max(end, double(microsSince(*firstStart, *start)) / 1e6);
        // With --start, later inputs have no start of their own, so it is derived: 10:00:00 plus
        // an offset of 60 s is 10:01:00.
        if (!start && firstStart) start = firstStart->plus(int64_t(std::llround(offset * 1e6)));
        FrameTable table;
        double lastDuration = 0;
        DecodeRun run;
        run.path = input;
        run.threads = decodingThreads(options.threads);
        run.onPacket = [&](const DecodedStep& step) {
            // A step without a row returns before index is raised, so the numbering has no gaps.
            // The table is new for each input, hence index is set here to run on across inputs.
            std::optional<FrameRow> frame = table.follow(step);
            if (!frame) return;
            // A picture without a duration takes the last one known in this input, or 0 before
            // there is any.
            if (step.duration) lastDuration = double(step.duration->rescaled(kMicrosPerSecond)) / kMicrosPerSecond;
            frame->index = index++;
            Row row{*frame, offset + frame->pts, std::nullopt, pictureMd5(step.output)};
            if (start) row.wallclock = start->plus(int64_t(std::llround(frame->pts * 1e6)));
            // max keeps end from moving back when a picture's time is lower than an earlier one's.
            end = std::max(end, row.pts + lastDuration);
            if (options.json) {
                // JSON rows are held in memory and written as one array after the last input; CSV
                // rows go out as pictures arrive.
                rows.push_back(jsonRow(row));
            } else {
                out.write(csvLine(row));
            }
        };
        decodeStream(run);
    }
    if (options.json) out.write(rows.dump(1) + "\n");
    out.close();
}

}  // namespace

void addFramesCommand(CLI::App& app) {
    // CLI11 fills these options during parsing, after this function has returned; the callback's
    // copy of the shared_ptr keeps them alive until then.
    auto options = std::make_shared<FramesOptions>();
    CLI::App* command = app.add_subcommand(
        "frames", "One row per picture shown: index, packet, offset, vop, pts, wallclock, bytes, corrupted, md5.");
    command->add_option("inputs", options->inputs,
                        "Packet stream files; several are one recording, each going on where the one before ended")
        ->required();
    command->add_flag("--csv", options->csv, "CSV with a header line (the default)");
    command->add_flag("--json", options->json, "A JSON array of one object per picture");
    command->add_option("-o,--output", options->output, "The table's file (default: standard output)");
    command->add_option("--start", options->start,
                        "The first input's wall-clock start, for the wallclock column: 2026-12-23T10:00:00[+01:00]");
    command->add_option("--start-from-name", options->startFromName,
                        "Each input's start from its file name, with strptime's directives (cam_%Y%m%dT%H%M%S)");
    command->add_option("--threads", options->threads,
                        "Library instances decoding at once, as decode's (0: the CPUs the process may use)")
        ->capture_default_str()
        ->check(CLI::NonNegativeNumber);
    addReconnectFlag(command);
    command->callback([options] { runFrames(*options); });
}

}  // namespace tarnel
