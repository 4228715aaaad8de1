// The tool's writers fed by a decoded stream: the input, as a packet stream
// file, goes through `tarnel decode` into every picture and audio format
// (Y4M and WAV, raw I420 and s16le, md5, PNG), through `tarnel contact` and
// `tarnel snapshot`, each as the command line runs it, writing into a
// scratch folder emptied after every input. Whatever the stream, a command
// ends with a status the tool documents other than a usage error, and what
// it finished is well formed: each Y4M file is its header and whole frames,
// each WAV file reads back as mono PCM, each PNG file decodes.
#include <png.h>
#include <sndfile.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "commands.h"
#include "fuzz_check.h"
#include "fuzz_files.h"
#include "tool_error.h"

namespace {

// The tool's status for one command line, its messages silenced.
int runTarnel(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "tarnel");
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    fuzzing::QuietStderr quiet;
    return tarnel::runTool(int(argv.size()), argv.data(), [](CLI::App& app) {
        tarnel::addDecodeCommand(app);
        tarnel::addSnapshotCommand(app);
        tarnel::addContactCommand(app);
    });
}

std::string contents(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The header line, then "FRAME\n" and one picture per frame.
void checkY4m(const std::filesystem::path& path) {
    const std::string bytes = contents(path);
    const size_t headerEnd = bytes.find('\n');
    FUZZ_CHECK(bytes.compare(0, 11, "YUV4MPEG2 W") == 0 && headerEnd != std::string::npos);
    int width = 0, height = 0;
    FUZZ_CHECK(std::sscanf(bytes.c_str(), "YUV4MPEG2 W%d H%d ", &width, &height) == 2 && width > 0 && height > 0);
    const size_t frameBytes = 6 + size_t(width) * height * 3 / 2;
    FUZZ_CHECK((bytes.size() - headerEnd - 1) % frameBytes == 0);
    for (size_t frame = headerEnd + 1; frame < bytes.size(); frame += frameBytes)
        FUZZ_CHECK(bytes.compare(frame, 6, "FRAME\n") == 0);
}

void checkWav(const std::filesystem::path& path) {
    SF_INFO info = {};
    SNDFILE* sound = sf_open(path.c_str(), SFM_READ, &info);
    FUZZ_CHECK(sound != nullptr);
    FUZZ_CHECK(info.channels == 1 && (info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16);
    sf_close(sound);
}

void checkPng(const std::filesystem::path& path) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    FUZZ_CHECK(png_image_begin_read_from_file(&image, path.c_str()));
    image.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
    FUZZ_CHECK(image.width > 0 && image.height > 0);
    FUZZ_CHECK(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr));
}

// A run that did not fail leaves well-formed files.
void checkOutputs(const fuzzing::ScratchFolder& scratch, int status) {
    FUZZ_CHECK(status == tarnel::kExitClean || status == tarnel::kExitFailure || status == tarnel::kExitRecovered);
    if (status == tarnel::kExitFailure) return;
    for (const auto& entry : std::filesystem::directory_iterator(scratch.file(""))) {
        const std::string extension = entry.path().extension().string();
        if (extension == ".y4m") checkY4m(entry.path());
        if (extension == ".wav") checkWav(entry.path());
        if (extension == ".png") checkPng(entry.path());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const fuzzing::ScratchFolder scratch;
    fuzzing::MemoryFile input(data, size);
    const std::string in = input.path();
    auto out = [&](const char* name) { return scratch.file(name); };
    const std::vector<std::vector<std::string>> commands = {
        {"decode", in, "-o", out("out.y4m"), "-a", out("out.wav"), "--tag", "ms", "-q"},
        {"decode", in, "-o", out("out.yuv"), "-a", out("out.raw"), "-q"},
        {"decode", in, "-o", out("out.md5"), "--skip", "2", "-q"},
        {"decode", in, "-o", out("out.png"), "-q"},
        {"snapshot", in, "--packet", "2", "-o", out("snapshot.png")},
        {"contact", in, "-o", out("sheet.png"), "--columns", "3", "--rows", "2"},
    };
    for (const auto& command : commands) {
        checkOutputs(scratch, runTarnel(command));
        scratch.empty();
    }
    return 0;
}
