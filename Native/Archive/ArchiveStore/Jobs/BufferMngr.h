// The write job's buffer manager: turns write calls into messages handed at
// once to the job's handler on the caller's thread.
#pragma once

#include "ArchiveStoreInterfaces.h"
#include "WinTypes.h"

namespace archive {

constexpr DWORD THREAD_MESSAGE_START_BLOCK_WRITE = 2025;
constexpr DWORD THREAD_MESSAGE_DATA_AVAILABLE = 2026;
constexpr DWORD THREAD_MESSAGE_EXIT = 4024;

class CDataManager;

class CBufferMngr {
public:
    CBufferMngr() = default;
    virtual ~CBufferMngr() = default;
    void Attach(CFileStoreApp* app, CDataManager* data) {
        m_app = app;
        m_data = data;
    }
    BOOL Post(DWORD id, void* payload);

private:
    CFileStoreApp* m_app = nullptr;
    CDataManager* m_data = nullptr;
};

}  // namespace archive
