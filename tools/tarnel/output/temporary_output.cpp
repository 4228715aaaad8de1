/*
 * Writes each output under a temporary name and renames it to its final name at commit, so an
 * existing file keeps its content until then. Constructing a TemporaryOutput adds an entry to a
 * process-wide list, complete() marks it, and commitOutputs renames the complete entries and
 * unlinks the others. The temporary names are also kept in a separate linked list of slots, from
 * which a signal handler unlinks them. Inputs have to be registered with protectInputs before
 * outputs are opened, or an output naming one is not refused.
 */
#include "output/temporary_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <list>

#include "tool_error.h"

namespace tarnel {

// A temporary's name as the signal handler sees it: slots are never freed,
// only emptied and reused, so the handler can walk them at any moment.
struct SignalSlot {
    std::atomic<char*> path{nullptr};
    SignalSlot* next = nullptr;
};

struct Entry {
    size_t id;
    std::string path;  // the final name
    std::string temporary;
    bool complete = false;
    // Stays -1 for an entry that was never reopened; 0 or more tells the destructor to cut the
    // file back instead of removing it.
    off_t appendedFrom = -1;  // reopened to append: its size before
    SignalSlot* slot = nullptr;
};

namespace {

struct FileId {
    dev_t device;
    ino_t inode;
    std::string path;
};

std::vector<FileId> protectedInputs;
// A list, because each TemporaryOutput points at its entry and the address must hold while others
// are added or erased.
std::list<Entry> entries;
size_t nextId = 1;
std::atomic<SignalSlot*> signalSlots{nullptr};

void showToSignals(Entry& entry) {
    SignalSlot* slot = signalSlots.load();
    while (slot && slot->path.load()) slot = slot->next;
    if (!slot) {
        slot = new SignalSlot;
        // Linked to the rest before it is published as the head, so a signal arriving in between
        // still finds a whole list.
        slot->next = signalSlots.load();
        signalSlots.store(slot);
    }
    slot->path.store(strdup(entry.temporary.c_str()));
    entry.slot = slot;
}

void hideFromSignals(Entry& entry) {
    if (!entry.slot) return;
    // The slot is emptied before its string is freed, so a signal arriving later does not read
    // freed memory.
    std::free(entry.slot->path.exchange(nullptr));
    entry.slot = nullptr;
}

void forget(std::list<Entry>::iterator entry) {
    hideFromSignals(*entry);
    entries.erase(entry);
}

std::list<Entry>::iterator find(const Entry* wanted) {
    for (auto entry = entries.begin(); entry != entries.end(); ++entry)
        if (&*entry == wanted) return entry;
    return entries.end();
}

// Only async-signal-safe calls: unlink, raise, sigprocmask, _exit.
extern "C" void removeTemporariesAndEnd(int signal) {
    for (SignalSlot* slot = signalSlots.load(); slot; slot = slot->next)
        if (char* path = slot->path.load()) unlink(path);
    // The handler was reset to the default, so the signal, raised again and
    // unblocked, ends the process as it would have.
    raise(signal);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    // Reached only if the raised signal did not end the process; SIGINT, number 2, then gives
    // status 130.
    _exit(128 + signal);
}

enum class Existing { None, RegularFile, Folder, Special };

// Writes to an existing device, pipe or socket (/dev/null, a FIFO) go to
// it directly: it cannot be renamed over, and holds no file to lose.
Existing whatIsAt(const std::string& path) {
    struct stat status;
    // Any failure of stat counts as nothing there, not just a missing file; the later open reports
    // the actual error.
    if (stat(path.c_str(), &status) != 0) return Existing::None;
    if (S_ISREG(status.st_mode)) return Existing::RegularFile;
    return S_ISDIR(status.st_mode) ? Existing::Folder : Existing::Special;
}

}  // namespace

void protectInputs(const std::vector<std::string>& inputs) {
    for (const std::string& input : inputs) {
        struct stat status;
        if (input != "-" && stat(input.c_str(), &status) == 0)
            protectedInputs.push_back({status.st_dev, status.st_ino, input});
    }
}

void refuseInputAsOutput(const std::string& output) {
    struct stat status;
    if (output == "-" || stat(output.c_str(), &status) != 0) return;
    // Device and inode are compared, not names, so an input reached through a symbolic or hard
    // link is recognised too.
    for (const FileId& input : protectedInputs)
        if (input.device == status.st_dev && input.inode == status.st_ino)
            throw UsageError(output + " is the input " + input.path +
                             " (the same file); writing it would destroy the input: name another output");
}

bool nameOneFile(const std::string& first, const std::string& second) {
    // Two outputs may share standard output or a device such as /dev/null, as neither replaces the
    // other there.
    if (first == "-" || second == "-" || whatIsAt(first) == Existing::Special) return false;
    struct stat one, other;
    if (stat(first.c_str(), &one) == 0 && stat(second.c_str(), &other) == 0)
        return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
    // At least one file does not exist yet, so the names are compared once made absolute and
    // normalised: "a/../out.y4m" and "out.y4m" match.
    auto resolved = [](const std::string& path) {
        std::error_code error;
        return std::filesystem::weakly_canonical(std::filesystem::absolute(path, error), error);
    };
    return resolved(first) == resolved(second);
}

TemporaryOutput::TemporaryOutput(const std::string& path, bool append) : entry_(nullptr), descriptor_(-1) {
    refuseInputAsOutput(path);
    const Existing existing = whatIsAt(path);
    if (existing == Existing::Folder) throw ToolError(path + ": cannot create: " + std::strerror(EISDIR));
    if (existing == Existing::Special) {
        // No entry is made here, so complete() and the commit have nothing to do for a device.
        descriptor_ = open(path.c_str(), O_WRONLY | (append ? O_APPEND : O_TRUNC));
        if (descriptor_ < 0) throw ToolError(path + ": cannot create: " + std::strerror(errno));
        return;
    }
    if (append) {
        // Searched from the newest back; without a complete entry for this path, appending starts
        // a new temporary.
        for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
            if (entry->path != path || !entry->complete) continue;
            descriptor_ = open(entry->temporary.c_str(), O_WRONLY | O_APPEND);
            if (descriptor_ < 0) throw ToolError(path + ": cannot reopen " + entry->temporary + ": " + std::strerror(errno));
            // If earlier inputs left 1000 bytes, this is 1000, the length the destructor restores
            // when the new part is not completed.
            entry->appendedFrom = lseek(descriptor_, 0, SEEK_END);
            entry->complete = false;
            entry_ = &*entry;
            return;
        }
    }
    entries.push_back({nextId++, path, "", false, -1, nullptr});
    Entry& entry = entries.back();
    const int kNames = 100;
    for (int attempt = 1; attempt <= kNames && descriptor_ < 0; ++attempt) {
        // For "out.y4m" the names tried are "out.y4m.partial", "out.y4m.partial-2" and so on up to
        // "-100".
        entry.temporary = path + ".partial" + (attempt == 1 ? "" : "-" + std::to_string(attempt));
        showToSignals(entry);  // before it exists, so a signal never misses it
        // O_EXCL makes the open fail on an existing file, so another run's temporary is not
        // overwritten.
        descriptor_ = open(entry.temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        // Taken before hideFromSignals, whose calls may change errno.
        const int error = errno;
        if (descriptor_ >= 0) break;
        hideFromSignals(entry);
        // Only a name already in use is worth another attempt; other errors, such as a missing
        // folder, would recur.
        if (error != EEXIST || attempt == kNames) {
            entries.pop_back();
            throw ToolError(path + ": cannot create: " + std::strerror(error));
        }
    }
    entry_ = &entry;
}

TemporaryOutput::~TemporaryOutput() {
    // Still held only if takeDescriptor was not called; after that call the caller closes it.
    if (descriptor_ >= 0) close(descriptor_);
    if (!entry_ || entry_->complete) return;
    auto entry = find(entry_);
    if (entry == entries.end()) return;
    if (entry->appendedFrom >= 0) {
        // What the earlier inputs wrote stays for the commit.
        if (truncate(entry->temporary.c_str(), entry->appendedFrom) == 0) {
            entry->complete = true;
            return;
        }
    }
    unlink(entry->temporary.c_str());
    forget(entry);
}

int TemporaryOutput::takeDescriptor() {
    int descriptor = descriptor_;
    descriptor_ = -1;
    return descriptor;
}

const std::string& TemporaryOutput::temporaryPath() const {
    static const std::string none;
    return entry_ ? entry_->temporary : none;
}

void TemporaryOutput::complete() {
    if (entry_) entry_->complete = true;
}

// With entries 1 and 2 made, this returns 3, and discardOutputsSince(3) removes only those created
// afterwards.
size_t outputMark() { return nextId; }

void commitOutputs() {
    while (!entries.empty()) {
        auto entry = entries.begin();
        if (!entry->complete) {
            unlink(entry->temporary.c_str());
            forget(entry);
            continue;
        }
        if (std::rename(entry->temporary.c_str(), entry->path.c_str()) != 0) {
            // Built before the clean-up, which could change errno or erase the entry; outputs
            // already renamed have left the list.
            std::string message = entry->path + ": cannot rename " + entry->temporary + " to it: " + std::strerror(errno);
            discardOutputs();
            throw ToolError(message);
        }
        forget(entry);
    }
}

void discardOutputsSince(size_t mark) {
    for (auto entry = entries.begin(); entry != entries.end();) {
        // The iterator moves on first, because forget() erases the current entry.
        auto current = entry++;
        if (current->id < mark) continue;
        unlink(current->temporary.c_str());
        forget(current);
    }
}

void removeOutputsOnSignals() {
    struct sigaction action = {};
    action.sa_handler = removeTemporariesAndEnd;
    sigemptyset(&action.sa_mask);
    // Resets the signal to its default action on entry, which the handler relies on when it raises
    // the signal again.
    action.sa_flags = SA_RESETHAND;
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        struct sigaction previous;
        // A signal the shell told the process to ignore (nohup, a background job) stays ignored.
        if (sigaction(signal, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
        sigaction(signal, &action, nullptr);
    }
}

}  // namespace tarnel
