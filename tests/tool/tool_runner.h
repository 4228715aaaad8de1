// Runs the built tarnel tool and reads what it leaves behind.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarnel_test {

struct ToolResult {
    int exitCode;
    std::string out;
    std::string err;
    long maxResidentKb;  // the tool's peak memory
};

ToolResult runTool(const std::vector<std::string>& args);

// A fresh, empty directory for the running test.
std::string scratchDir();

std::string fixture(const std::string& relative);
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);
std::vector<std::string> readLines(const std::string& path);

std::string md5Hex(const std::string& bytes);

// The per-picture hashes of an ffmpeg framemd5 file, in order.
std::vector<std::string> frameMd5s(const std::string& path);
std::vector<std::string> pictureMd5s(const std::string& i420, size_t pictureBytes);

std::vector<int16_t> s16le(const std::string& bytes);
double snrDb(const std::vector<int16_t>& signal, const std::vector<int16_t>& reference);

// Packs `video` (a fixture .m4v) with optional audio; fails the test on error.
// `name` is the packet stream's file name in the scratch directory.
std::string packFixture(const std::string& video, const std::string& audio = "", const std::string& codec = "",
                        const std::vector<std::string>& extra = {}, const std::string& name = "packed.tpk");

// Where each packet of a well-framed packet stream starts.
std::vector<size_t> packetOffsets(const std::string& stream);
void setLe32(std::string& bytes, size_t at, uint32_t value);

// How many of `text`'s lines contain `part`.
size_t countLines(const std::string& text, const std::string& part);

}  // namespace tarnel_test
