// Keeps every processor but one of those the program may run on (its
// affinity: a run under taskset counts the processors it was given) busy
// while it lives: one child process per processor spinning in a loop,
// killed and reaped when it is destroyed.
#pragma once

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <vector>

class BusyCores {
public:
    BusyCores() {
        const unsigned n = std::max(2u, Processors()) - 1;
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
    static unsigned Processors() {
        cpu_set_t set;
        if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
        return std::thread::hardware_concurrency();
    }

    std::vector<pid_t> spinners_;
};
