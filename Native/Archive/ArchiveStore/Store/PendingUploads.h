// Metadata files whose upload failed (CMetadataUploadMgr): one process-wide
// list, "PendingArchMetadataFiles.dat" in the folder the archive process
// names, of 4,112-byte slots after an 8-byte header. The start uploads every
// pending slot (the per-file metadata file, then the master) and frees it;
// write jobs add slots. Slots survive the process and are uploaded at the
// next start.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Files.h"
#include "Formats/ArchiveFormats.h"
#include "Store/FileInfo.h"

namespace archive {

class CMetadataUploadMgr {
public:
    CMetadataUploadMgr() = default;
    virtual ~CMetadataUploadMgr() = default;
    CMetadataUploadMgr(const CMetadataUploadMgr&) = delete;
    CMetadataUploadMgr& operator=(const CMetadataUploadMgr&) = delete;

    BOOL Start(const std::wstring& folder);
    // Records a file whose metadata upload failed; *slot receives its slot.
    // Without flush the caller makes it durable with FlushList.
    BOOL AddPending(const CFileInfo& info, uint32_t* slot = nullptr, bool flush = true);
    // Flushes the list file: 0 or the error.
    DWORD FlushList();
    BOOL FreeSlot(uint32_t slot);
    // True when a slot for this local base path is pending.
    bool HasPending(const std::wstring& localBasePath);
    void Stop();

    // The process-wide manager (null when none was made).
    static CMetadataUploadMgr* Instance();
    static CMetadataUploadMgr* Create();
    static void Destroy();

private:
    BOOL WriteHeader();
    BOOL WriteSlot(uint32_t i, const PendingSlot& slot);

    std::wstring m_path;
    std::unique_ptr<plat::IFile> m_file;
    uint32_t m_slotCount = 0;
    std::vector<std::unique_ptr<PendingSlot>> m_slots;
    std::mutex m_lock;
};

}  // namespace archive
