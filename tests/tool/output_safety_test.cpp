// The input is never lost and no output is left half written, by every
// command that writes a file: an output that is the input (by its name, a
// symlink or a hard link) is refused before anything is written; a full
// disk and a signal in the middle of a run leave nothing under the output's
// name, nor any temporary beside it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>
#include <utility>

#include "tool_runner.h"

namespace tarnel_test {
namespace {

namespace fs = std::filesystem;

struct CommandCase {
    const char* name;
    const char* input;   // under tests/fixtures, or samples/ for a .tpk
    const char* output;  // its file name; an input named for the test takes its extension
    // The command line writing `output` from `input`, which holds `packets`
    // packets (snapshot takes the last).
    std::vector<std::string> (*args)(const std::string& input, const std::string& output, size_t packets);
};

const char* const kSample = "sample_352x288_mulaw.tpk";
constexpr size_t kSamplePackets = 100;

const CommandCase kCommands[] = {
    {"decode_y4m", kSample, "out.y4m",
     [](const std::string& in, const std::string& out, size_t) -> std::vector<std::string> {
         return {"decode", in, "-o", out};
     }},
    {"decode_wav", kSample, "out.wav",
     [](const std::string& in, const std::string& out, size_t) -> std::vector<std::string> {
         return {"decode", in, "-a", out};
     }},
    {"decode_md5", kSample, "out.md5",
     [](const std::string& in, const std::string& out, size_t) -> std::vector<std::string> {
         return {"decode", in, "-o", out};
     }},
    {"pack", "video/sample_352x288.m4v", "out.tpk",
     [](const std::string& in, const std::string& out, size_t) -> std::vector<std::string> {
         return {"pack", "--video", in, "-o", out};
     }},
    {"pack_audio", "audio/mulaw_8k.ulaw", "out.tpk",
     [](const std::string& in, const std::string& out, size_t) -> std::vector<std::string> {
         return {"pack", "--video", fixture("video/sample_352x288.m4v"), "--audio", in, "--codec", "mulaw", "-o", out};
     }},
    {"remux", kSample, "out.mkv",
     [](const std::string& in, const std::string& out, size_t) -> std::vector<std::string> {
         return {"remux", in, "-o", out, "--format", "mkv"};
     }},
    {"contact", kSample, "out.png",
     [](const std::string& in, const std::string& out, size_t) -> std::vector<std::string> {
         return {"contact", in, "-o", out};
     }},
    {"frames", kSample, "out.csv",
     [](const std::string& in, const std::string& out, size_t) -> std::vector<std::string> {
         return {"frames", in, "-o", out};
     }},
    {"snapshot", kSample, "out.png",
     [](const std::string& in, const std::string& out, size_t packets) -> std::vector<std::string> {
         return {"snapshot", in, "--packet", std::to_string(packets - 1), "-o", out};
     }},
};

void PrintTo(const CommandCase& command, std::ostream* os) { *os << command.name; }

std::string source(const CommandCase& command) {
    return fs::path(command.input).extension() == ".tpk" ? std::string(TARNEL_SAMPLE_DIR) + "/" + command.input
                                                         : fixture(command.input);
}

// How many packets one copy of a packet stream input holds.
size_t packetsPerCopy(const CommandCase& command) {
    return fs::path(command.input).extension() == ".tpk" ? kSamplePackets : 1;
}

// The input `copies` times over, at `path`.
void writeRepeated(const CommandCase& command, size_t copies, const std::string& path) {
    std::string once = readFile(source(command)), all;
    all.reserve(once.size() * copies);
    for (size_t i = 0; i < copies; ++i) all += once;
    writeFile(path, all);
}

std::vector<std::string> filesIn(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string extensionOf(const char* name) { return fs::path(name).extension().string(); }

class OutputSafety : public testing::TestWithParam<CommandCase> {};

TEST_P(OutputSafety, AnOutputThatIsTheInputIsRefusedAndTheInputKept) {
    const CommandCase& command = GetParam();
    std::string dir = scratchDir();
    // decode in.y4m -o in.y4m, pack --video in.m4v -o in.m4v, remux in.mkv -o in.mkv ...
    std::string input = dir + "/in" + extensionOf(command.output);
    writeRepeated(command, 1, input);
    const std::string original = readFile(input);
    ToolResult result = runTool(command.args(input, input, kSamplePackets));
    EXPECT_EQ(result.exitCode, 2) << result.err;
    EXPECT_NE(result.err.find(input + " is the input " + input), std::string::npos) << result.err;
    EXPECT_TRUE(readFile(input) == original);
    EXPECT_EQ(filesIn(dir), std::vector<std::string>{fs::path(input).filename().string()});
}

TEST_P(OutputSafety, AnOutputThatLinksToTheInputIsRefusedAndTheInputKept) {
    const CommandCase& command = GetParam();
    std::string dir = scratchDir();
    std::string input = dir + "/in" + extensionOf(command.input);
    writeRepeated(command, 1, input);
    const std::string original = readFile(input);
    for (bool symbolic : {true, false}) {
        std::string link = dir + (symbolic ? "/symlink" : "/hardlink") + extensionOf(command.output);
        if (symbolic)
            fs::create_symlink(input, link);
        else
            fs::create_hard_link(input, link);
        ToolResult result = runTool(command.args(input, link, kSamplePackets));
        EXPECT_EQ(result.exitCode, 2) << link << ": " << result.err;
        EXPECT_NE(result.err.find(link + " is the input " + input), std::string::npos) << result.err;
        EXPECT_TRUE(readFile(input) == original) << link;
        EXPECT_EQ(fs::is_symlink(link), symbolic);
        fs::remove(link);
    }
    EXPECT_EQ(filesIn(dir), std::vector<std::string>{fs::path(input).filename().string()});
}

// A 1 MB tmpfs, filled up. Mounting needs the right to; only outside CI
// may a test go without it.
class FullDisk {
public:
    explicit FullDisk(const std::string& where) : path_(where) {
        fs::create_directories(path_);
        if (mount("tmpfs", path_.c_str(), "tmpfs", 0, "size=1m") != 0) {
            error_ = std::strerror(errno);
            return;
        }
        mounted_ = true;
        int filler = open((path_ + "/filler").c_str(), O_WRONLY | O_CREAT, 0644);
        std::string block(65536, 'x');
        while (write(filler, block.data(), block.size()) > 0) {
        }
        close(filler);
    }
    ~FullDisk() {
        if (mounted_) umount2(path_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    const std::string& error() const { return error_; }

private:
    std::string path_;
    bool mounted_ = false;
    std::string error_;
};

bool inCi() {
    const char* ci = std::getenv("CI");
    return ci && std::string(ci) == "true";
}

TEST_P(OutputSafety, AFullDiskFailsOnceAndLeavesNothing) {
    const CommandCase& command = GetParam();
    std::string dir = scratchDir();
    std::string input = dir + "/in" + extensionOf(command.input);
    writeRepeated(command, 1, input);
    FullDisk disk(dir + "/full");
    if (!disk.mounted()) {
        if (inCi()) FAIL() << "cannot mount a tmpfs: " << disk.error();
        GTEST_SKIP() << "cannot mount a tmpfs: " << disk.error();
    }
    std::string output = dir + "/full/" + command.output;
    ToolResult result = runTool(command.args(input, output, kSamplePackets));
    EXPECT_EQ(result.exitCode, 1) << result.err;
    // One line, the failure: no summary after it.
    EXPECT_EQ(countLines(result.err, ""), 1u) << result.err;
    EXPECT_NE(result.err.find(output + ": "), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("No space left on device"), std::string::npos) << result.err;
    EXPECT_EQ(filesIn(dir + "/full"), std::vector<std::string>{"filler"});
}

// The tool with standard error into `errors`.
pid_t startTool(const std::vector<std::string>& args, const std::string& errors) {
    pid_t child = fork();
    if (child == 0) {
        int err = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int null = open("/dev/null", O_WRONLY);
        dup2(err, STDERR_FILENO);
        dup2(null, STDOUT_FILENO);
        // The test sends these signals: a run started in the background by a
        // shell without job control would have them ignored, and inherited.
        for (int signal : {SIGINT, SIGTERM, SIGHUP}) std::signal(signal, SIG_DFL);
        std::vector<char*> argv{const_cast<char*>(TARNEL_TOOL)};
        for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execv(TARNEL_TOOL, argv.data());
        _exit(127);
    }
    return child;
}

enum class Caught { Interrupted, FinishedFirst };

// Runs the tool until `watched` (a temporary file) appears, stops it there
// and, while it still is, sends `signal`; `status` is how it ended.
Caught interruptOnceWritten(const std::vector<std::string>& args, const std::string& watched, int signal,
                            const std::string& errors, int& status) {
    pid_t child = startTool(args, errors);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        if (waitpid(child, &status, WNOHANG) == child) return Caught::FinishedFirst;
        if (!fs::exists(watched)) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            continue;
        }
        kill(child, SIGSTOP);
        waitpid(child, &status, WUNTRACED);
        if (!WIFSTOPPED(status)) return Caught::FinishedFirst;
        const bool stillWriting = fs::exists(watched);
        if (stillWriting) kill(child, signal);
        kill(child, SIGCONT);
        waitpid(child, &status, 0);
        return stillWriting ? Caught::Interrupted : Caught::FinishedFirst;
    }
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    ADD_FAILURE() << watched << " never appeared";
    return Caught::FinishedFirst;
}

using CommandLine = std::function<std::vector<std::string>(size_t copies)>;

// Longer and longer inputs until the signal catches the command writing:
// it ends by that signal, and `dir` holds the input alone.
void expectSignalLeavesNothing(const CommandLine& commandLine, const std::function<void(size_t copies)>& writeInput,
                               const std::string& dir, const std::string& input, const std::string& watched,
                               int signal) {
    for (size_t copies = 20; copies <= 20 * 4 * 4; copies *= 4) {
        writeInput(copies);
        int status = 0;
        Caught caught = interruptOnceWritten(commandLine(copies), watched, signal, dir + ".err", status);
        std::vector<std::string> left = filesIn(dir);
        if (caught == Caught::FinishedFirst) {
            for (const std::string& name : left)
                if (dir + "/" + name != input) fs::remove(dir + "/" + name);
            continue;
        }
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal)
            << strsignal(signal) << ": status " << status << ": " << readFile(dir + ".err");
        EXPECT_EQ(left, std::vector<std::string>{fs::path(input).filename().string()}) << strsignal(signal);
        return;
    }
    ADD_FAILURE() << "the command always finished before the signal";
}

TEST_P(OutputSafety, ASignalInTheMiddleOfARunLeavesNothing) {
    const CommandCase& command = GetParam();
    std::string dir = scratchDir();
    std::string input = dir + "/long" + extensionOf(command.input);
    std::string output = dir + "/" + command.output;
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        expectSignalLeavesNothing(
            [&](size_t copies) { return command.args(input, output, copies * packetsPerCopy(command)); },
            [&](size_t copies) { writeRepeated(command, copies, input); }, dir, input, output + ".partial", signal);
    }
}

INSTANTIATE_TEST_SUITE_P(Commands, OutputSafety, testing::ValuesIn(kCommands),
                         [](const auto& info) { return std::string(info.param.name); });

// Packet streams of a 176x144 and a 352x288 picture size, joined they
// make a size change; packed in `dir` and removed from it.
std::pair<std::string, std::string> picturesOfTwoSizes(const std::string& dir) {
    std::string small = readFile(packFixture("video/mpeg4_176x144_30000_1001.m4v", "", "", {}, "small.tpk"));
    std::string large = readFile(packFixture("video/mpeg4_352x288_nob.m4v", "", "", {}, "large.tpk"));
    fs::remove(dir + "/small.tpk");
    fs::remove(dir + "/large.tpk");
    return {small, large};
}

// A picture size change continues in out-2.y4m: interrupted there, neither
// part is left.
TEST(OutputSafetyParts, ASignalInTheSecondPartLeavesNeitherPart) {
    std::string dir = scratchDir();
    const std::pair<std::string, std::string> parts = picturesOfTwoSizes(dir);
    const std::string &small = parts.first, &large = parts.second;
    std::string input = dir + "/joined.tpk";
    expectSignalLeavesNothing(
        [&](size_t) -> std::vector<std::string> { return {"decode", input, "-o", dir + "/out.y4m"}; },
        [&](size_t copies) {
            std::string joined = small;
            for (size_t i = 0; i < copies; ++i) joined += large;
            writeFile(input, joined);
        },
        dir, input, dir + "/out-2.y4m.partial", SIGINT);
}

// The second part's name (out-2.y4m) is checked as it opens: an input of
// that name is refused there, and the first part goes too.
TEST(OutputSafetyParts, ALaterPartThatIsTheInputIsRefusedAndLeavesNothing) {
    std::string dir = scratchDir();
    const std::pair<std::string, std::string> parts = picturesOfTwoSizes(dir);
    const std::string &small = parts.first, &large = parts.second;
    std::string input = dir + "/out-2.y4m";
    writeFile(input, small + large);
    ToolResult result = runTool({"decode", "-q", input, "-o", dir + "/out.y4m"});
    EXPECT_EQ(result.exitCode, 2) << result.err;
    EXPECT_NE(result.err.find(input + " is the input " + input), std::string::npos) << result.err;
    EXPECT_TRUE(readFile(input) == small + large);
    EXPECT_EQ(filesIn(dir), std::vector<std::string>{"out-2.y4m"});
}

// remux --manifest writes OUT.manifest.json beside OUT: an input of that
// name, or a symlink of that name to the input, is refused before either
// is written.
TEST(OutputSafetyManifest, AManifestThatIsTheInputIsRefused) {
    std::string dir = scratchDir();
    const std::string sample = readFile(std::string(TARNEL_SAMPLE_DIR) + "/" + kSample);
    for (bool symbolic : {false, true}) {
        SCOPED_TRACE(symbolic ? "symlink" : "name");
        std::string input = dir + "/in.tpk", manifest = dir + "/out.mkv.manifest.json";
        writeFile(symbolic ? input : manifest, sample);
        if (symbolic) fs::create_symlink(input, manifest);
        const std::string named = symbolic ? input : manifest;
        ToolResult result = runTool({"remux", named, "-o", dir + "/out.mkv", "--manifest"});
        EXPECT_EQ(result.exitCode, 2) << result.err;
        EXPECT_NE(result.err.find(manifest + " is the input " + named), std::string::npos) << result.err;
        EXPECT_TRUE(readFile(named) == sample);
        EXPECT_FALSE(fs::exists(dir + "/out.mkv"));
        for (const std::string& name : filesIn(dir)) fs::remove(dir + "/" + name);
    }
}

// What a failed decode leaves: nothing, and no summary after the error.
TEST(OutputSafetyFailures, ADecodeThatReadsNothingLeavesNoFileAndNoSummary) {
    std::string dir = scratchDir();
    struct Case {
        std::string input;
        std::string message;
    };
    const Case cases[] = {
        {dir + "/missing.tpk", dir + "/missing.tpk: cannot open: No such file or directory"},
        {"/dev/zero", "/dev/zero: not a regular file (use - for standard input)"},
    };
    for (const Case& test : cases) {
        for (const char* output : {"/m.md5", "/m.y4m"}) {
            ToolResult result = runTool({"decode", test.input, "-o", dir + output, "-a", dir + "/m.wav"});
            EXPECT_EQ(result.exitCode, 1) << result.err;
            EXPECT_EQ(result.err, "tarnel: " + test.message + "\n");
            EXPECT_TRUE(filesIn(dir).empty()) << test.input;
        }
    }
}

// -o and -a naming one file, by its name, another spelling of it or a hard
// link: the audio's output would be renamed over the pictures', so the run
// is refused before it writes; an existing file is kept. A device takes both.
TEST(OutputSafetyFailures, PicturesAndAudioNamingOneFileAreRefused) {
    std::string dir = scratchDir();
    const std::string input = std::string(TARNEL_SAMPLE_DIR) + "/" + kSample;
    fs::create_directory(dir + "/sub");
    const std::pair<std::string, std::string> names[] = {
        {dir + "/new.md5", dir + "/new.md5"},
        {dir + "/new.md5", dir + "/sub/../new.md5"},
        {dir + "/out.md5", dir + "/./out.md5"},
        {dir + "/out.md5", dir + "/link.md5"},
    };
    writeFile(dir + "/out.md5", "kept\n");
    fs::create_hard_link(dir + "/out.md5", dir + "/link.md5");
    for (const auto& [pictures, audio] : names) {
        ToolResult result = runTool({"decode", "-q", input, "-o", pictures, "-a", audio});
        EXPECT_EQ(result.exitCode, 2) << result.err;
        EXPECT_EQ(result.err, "tarnel: decode: -o " + pictures + " and -a " + audio +
                                  " are one file; the audio would replace the pictures: name two files\n");
        EXPECT_EQ(readFile(dir + "/out.md5"), "kept\n");
        EXPECT_EQ(filesIn(dir), (std::vector<std::string>{"link.md5", "out.md5", "sub"}));
    }
    ToolResult devices = runTool(
        {"decode", "-q", input, "-o", "/dev/null", "--format", "md5", "-a", "/dev/null", "--audio-format", "md5"});
    EXPECT_EQ(devices.exitCode, 0) << devices.err;
}

// Several inputs share one md5 report: a failing one adds nothing to it,
// the others' reports are kept.
TEST(OutputSafetyFailures, AFailingInputAmongSeveralLeavesTheOthersReports) {
    std::string dir = scratchDir();
    std::string a = packFixture("video/mpeg4_352x288_nob.m4v", "audio/mulaw_8k.ulaw", "mulaw", {}, "a.tpk");
    std::string b = packFixture("video/xvid_352x288.m4v", "", "", {}, "b.tpk");
    std::string cut = dir + "/cut.tpk";  // stops --strict after its first packets
    writeFile(cut, readFile(a).substr(0, 30000));
    ASSERT_EQ(runTool({"decode", "-q", a, b, "-o", dir + "/both.md5"}).exitCode, 0);
    ASSERT_EQ(runTool({"decode", "-q", "--strict", cut, "-o", dir + "/cut.md5"}).exitCode, 1);
    for (const std::string& failing : {dir + "/missing.tpk", fixture("video/mpeg4_352x288.m4v")}) {
        ToolResult result = runTool({"decode", "-q", "--strict", a, failing, b, "-o", dir + "/out.md5"});
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_NE(result.err.find("1 of 3 inputs failed"), std::string::npos) << result.err;
        EXPECT_EQ(readFile(dir + "/out.md5"), readFile(dir + "/both.md5")) << failing;
    }
    // A strict stop writes what came before it, as with one input.
    ToolResult stopped = runTool({"decode", "-q", "--strict", a, cut, b, "-o", dir + "/out.md5"});
    EXPECT_EQ(stopped.exitCode, 1);
    EXPECT_EQ(countLines(readFile(dir + "/out.md5"), "file "), 3u);
    EXPECT_NE(readFile(dir + "/out.md5").find("file " + cut + "\n" + readFile(dir + "/cut.md5")), std::string::npos);
}

}  // namespace
}  // namespace tarnel_test
