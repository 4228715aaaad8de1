// Lets a set of threads start their work at the same moment, so that their
// calls into the library overlap as much as the machine allows.
#pragma once

#include <condition_variable>
#include <mutex>

class StartGate {
public:
    explicit StartGate(int threads) : waiting_(threads) {}

    void arriveAndWait() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (--waiting_ == 0) {
            opened_.notify_all();
            return;
        }
        opened_.wait(lock, [this] { return waiting_ == 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    int waiting_;
};
