// How an operation records the way its change is undone. The record file
// belongs to the patch layer above, which installs its source here once at
// start-up; without a source nothing is recorded and operations run as usual.
#pragma once

#include <string>

#include "WinTypes.h"

class CRegistryNode;

class IRollBackRecorder {
public:
    virtual ~IRollBackRecorder() = default;
    // 0, or 1 when the action, the source or the version is missing or empty.
    virtual DWORD RecordRegistry(const std::wstring& action, const CRegistryNode* source, const CRegistryNode* target,
                                 const std::wstring& version, int oldSequence) = 0;
    // 0, or 1 when the command line or the version is empty.
    virtual DWORD RecordCommand(const std::wstring& version, const std::wstring& commandLine,
                                const std::wstring& workDir, bool consoleMode, int oldSequence) = 0;
};

struct RollBackSource {
    // The shared recorder with one more user, or none (nothing to record into).
    IRollBackRecorder* (*acquire)() = nullptr;
    // One user fewer; called once for each recorder acquire gave.
    void (*release)() = nullptr;
};

void SetRollBackSource(const RollBackSource& source);

// One operation's reference to the shared recorder: taken once, given back
// when the holder is destroyed.
class RollBackHold {
public:
    RollBackHold() = default;
    ~RollBackHold() { Release(); }
    RollBackHold(const RollBackHold&) = delete;
    RollBackHold& operator=(const RollBackHold&) = delete;

    // The recorder, acquired on the first call; none when there is no source
    // or the source has none.
    IRollBackRecorder* Acquire();
    IRollBackRecorder* Get() const { return recorder_; }
    void Release();

private:
    IRollBackRecorder* recorder_ = nullptr;
    void (*release_)() = nullptr;
};
