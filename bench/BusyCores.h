// Keeps every processor but one busy while it lives: one child process per
// processor spinning in a loop, killed and reaped when it is destroyed.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <vector>

class BusyCores {
public:
    BusyCores() {
        const unsigned n = std::max(2u, std::thread::hardware_concurrency()) - 1;
        for (unsigned i = 0; i < n; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                volatile unsigned long x = 0;
                for (;;) x = x + 1;
            }
            if (pid > 0) spinners_.push_back(pid);
        }
    }
    ~BusyCores() {
        for (pid_t pid : spinners_) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    BusyCores(const BusyCores&) = delete;
    BusyCores& operator=(const BusyCores&) = delete;

private:
    std::vector<pid_t> spinners_;
};
