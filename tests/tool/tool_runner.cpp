/*
 * Runs the tool as a child process, capturing its output, exit status and peak memory, and
 * supplies the helpers that prepare its input and take its results apart. packFixture joins the
 * two halves: it resolves fixture paths, runs the tool through runTool and returns the path of the
 * stream it wrote in scratchDir. File contents travel as byte strings, which the hashing, sample
 * and packet helpers then split up. scratchDir takes its name from gtest's current test, so it and
 * packFixture work only while a test is running. File errors throw, whereas a failed pack is
 * recorded as a test failure and the path is still returned.
 */
#include "tool_runner.h"

#include <gtest/gtest.h>
#include <md5.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tarnel_test {

ToolResult runTool(const std::vector<std::string>& args) {
    int outPipe[2], errPipe[2];
    if (pipe(outPipe) != 0 || pipe(errPipe) != 0) throw std::runtime_error("pipe failed");
    pid_t child = fork();
    if (child == 0) {
        dup2(outPipe[1], STDOUT_FILENO);
        dup2(errPipe[1], STDERR_FILENO);
        close(outPipe[0]);
        close(errPipe[0]);
        std::vector<char*> argv{const_cast<char*>(TARNEL_TOOL)};
        for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execv(TARNEL_TOOL, argv.data());
        // Reached only if execv fails. _exit skips the exit handlers and stdio buffers that fork
        // copied from the test process.
        _exit(127);
    }
    // The parent has to drop its write ends, or the reads below would not see end of file once the
    // child is gone.
    close(outPipe[1]);
    close(errPipe[1]);
    ToolResult result{-1, "", "", 0};
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    // Both pipes are drained together. Reading one to its end first could hang, with the child
    // blocked on the other full pipe.
    while (open > 0) {
        poll(fds, 2, -1);
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buffer[65536];
            ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                sinks[i]->append(buffer, size_t(got));
            } else {
                close(fds[i].fd);
                // poll ignores an entry with a negative descriptor, so the other pipe can go on
                // alone.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    int status = 0;
    rusage usage{};
    // wait4 reports the usage of this one child, not of all children so far.
    wait4(child, &status, 0, &usage);
    result.maxResidentKb = usage.ru_maxrss;
    // Death by a signal maps to 128 plus its number, so signal 11 gives 139.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

std::string scratchDir() {
    const auto* test = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(test->test_suite_name()) + "." + test->name();
    // Parameterised tests have slashes in their names, which would otherwise nest directories.
    for (char& c : name)
        if (c == '/') c = '_';
    std::filesystem::path dir = std::filesystem::path(TARNEL_TOOL_SCRATCH) / name;
    // Emptied once per test, so helpers and the test body share it.
    static std::string preparedFor;
    if (preparedFor != name) {
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        preparedFor = name;
    }
    return dir.string();
}

std::string fixture(const std::string& relative) { return std::string(TARNEL_FIXTURE_DIR) + "/" + relative; }

std::string readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw std::runtime_error("cannot read " + path);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream file(path, std::ios::binary);
    file.write(bytes.data(), std::streamsize(bytes.size()));
    if (!file) throw std::runtime_error("cannot write " + path);
}

std::vector<std::string> readLines(const std::string& path) {
    std::vector<std::string> lines;
    std::istringstream text(readFile(path));
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
}

std::string md5Hex(const std::string& bytes) {
    char hex[MD5_DIGEST_STRING_LENGTH];
    MD5Data(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), hex);
    return hex;
}

std::vector<std::string> frameMd5s(const std::string& path) {
    std::vector<std::string> hashes;
    for (const auto& line : readLines(path)) {
        if (line.empty() || line[0] == '#') continue;
        // The hash is the last field, after a comma and one space, so +2 skips both.
        hashes.push_back(line.substr(line.rfind(',') + 2));
    }
    return hashes;
}

std::vector<std::string> pictureMd5s(const std::string& i420, size_t pictureBytes) {
    std::vector<std::string> hashes;
    // A partial picture at the end is ignored. pictureBytes must not be 0, since it is the loop's
    // step.
    for (size_t offset = 0; offset + pictureBytes <= i420.size(); offset += pictureBytes)
        hashes.push_back(md5Hex(i420.substr(offset, pictureBytes)));
    return hashes;
}

std::vector<int16_t> s16le(const std::string& bytes) {
    std::vector<int16_t> samples(bytes.size() / 2);
    // The uint8_t casts prevent sign extension: bytes 80 FF give 0xFF80, which is -128. An odd
    // last byte is dropped.
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = int16_t(uint8_t(bytes[2 * i]) | uint8_t(bytes[2 * i + 1]) << 8);
    return samples;
}

double snrDb(const std::vector<int16_t>& signal, const std::vector<int16_t>& reference) {
    double power = 0, noise = 0;
    for (size_t i = 0; i < reference.size() && i < signal.size(); ++i) {
        power += double(reference[i]) * reference[i];
        double difference = double(signal[i]) - reference[i];
        noise += difference * difference;
    }
    // The floor of 1 keeps identical signals from dividing by zero.
    return 10 * std::log10(power / std::max(noise, 1.0));
}

std::string packFixture(const std::string& video, const std::string& audio, const std::string& codec,
                        const std::vector<std::string>& extra, const std::string& name) {
    std::string out = scratchDir() + "/" + name;
    std::vector<std::string> args{"pack", "-q", "--video", fixture(video), "-o", out};
    if (!audio.empty()) args.insert(args.end(), {"--audio", fixture(audio), "--codec", codec});
    args.insert(args.end(), extra.begin(), extra.end());
    ToolResult result = runTool(args);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    return out;
}

std::vector<size_t> packetOffsets(const std::string& stream) {
    std::vector<size_t> offsets;
    // The 32-bit field at byte 4 is the packet's whole length, header included: lengths 40 and 24
    // give offsets 0 and 40.
    for (size_t at = 0; at + 8 <= stream.size();) {
        offsets.push_back(at);
        uint32_t length;
        std::memcpy(&length, stream.data() + at + 4, 4);
        at += length;
    }
    return offsets;
}

void setLe32(std::string& bytes, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = char(value >> (8 * i));
}

size_t countLines(const std::string& text, const std::string& part) {
    size_t count = 0;
    std::istringstream lines(text);
    // A line counts once, however often it contains the part.
    for (std::string line; std::getline(lines, line);) count += line.find(part) != std::string::npos;
    return count;
}

}  // namespace tarnel_test
