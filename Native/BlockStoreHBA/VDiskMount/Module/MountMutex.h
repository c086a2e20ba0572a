// The machine-wide mount mutex that every export holds for its whole run.
// Without it (it cannot be made or waited for) the export runs unserialised.
#pragma once

#include <memory>

namespace plat {
class NamedMutex;
}

class MountMutexHold {
public:
    MountMutexHold();   // AcquireMountMutex
    ~MountMutexHold();  // ReleaseMountMutex
    MountMutexHold(const MountMutexHold&) = delete;
    MountMutexHold& operator=(const MountMutexHold&) = delete;

private:
    std::unique_ptr<plat::NamedMutex> mutex_;
    bool held_ = false;
};
