#include "Store/PendingUploads.h"

#include <cstring>
#include <memory>

#include "Log/ArchiveLog.h"
#include "Log/InstallPath.h"
#include "Paths/ArchivePaths.h"
#include "Store/CloudFiles.h"
#include "Text.h"

namespace archive {
namespace {

// The process's manager (Create to Destroy); the holder is never destroyed,
// like the session it serves.
std::unique_ptr<CMetadataUploadMgr>& ManagerHolder() {
    static auto* holder = new std::unique_ptr<CMetadataUploadMgr>;
    return *holder;
}

bool IsPending(const PendingSlot& s) {
    return s.Signature == kPendingSlotSignature && s.SecondMark == kPendingSlotMark && s.Valid == 1;
}

PendingSlot FreedSlot() {
    PendingSlot s;
    std::memset(&s, 0, sizeof s);
    s.Signature = kPendingSlotSignature;
    s.SecondMark = kPendingSlotMark;
    return s;
}

// A slot's paths come from a file: its local base path must lie in this
// installation's catalog (Catalog\<node>[\<identity>]\<drive>\<folders>\<name>)
// and its cloud folder must be the one that path stands for
// (\\<node>\<drive>\<folders>), every component a plain name. Anything else
// would send metadata from elsewhere, or over another file's.
bool SlotPathsBelong(const std::wstring& base, const std::wstring& cloud) {
    const std::wstring prefix = L"\\\\?\\" + ArchiveInstallFolder() + L"\\Catalog\\";
    if (base.compare(0, prefix.size(), prefix) != 0 || cloud.size() < 3 || cloud.compare(0, 2, L"\\\\") != 0)
        return false;
    const std::vector<std::wstring> local = SplitPathComponents(base.substr(prefix.size()));
    const std::vector<std::wstring> remote = SplitPathComponents(cloud.substr(2));
    if (remote.size() < 2 || local.size() < remote.size() + 1 || local.size() > remote.size() + 2) return false;
    for (const std::wstring& c : local)
        if (!IsSafeComponent(c)) return false;
    for (const std::wstring& c : remote)
        if (!IsSafeComponent(c)) return false;
    if (local[0] != remote[0]) return false;
    const size_t from = local.size() - remote.size();  // past the node and the identity
    for (size_t i = 1; i < remote.size(); ++i)
        if (local[from + i - 1] != remote[i]) return false;
    return true;
}

}  // namespace

CMetadataUploadMgr* CMetadataUploadMgr::Instance() { return ManagerHolder().get(); }
CMetadataUploadMgr* CMetadataUploadMgr::Create() {
    std::unique_ptr<CMetadataUploadMgr>& manager = ManagerHolder();
    if (!manager) manager.reset(new (std::nothrow) CMetadataUploadMgr);
    return manager.get();
}
void CMetadataUploadMgr::Destroy() {
    std::unique_ptr<CMetadataUploadMgr>& manager = ManagerHolder();
    if (!manager) return;
    manager->Stop();
    manager.reset();
}

BOOL CMetadataUploadMgr::WriteHeader() {
    PendingHeader h{kPendingMagic, m_slotCount};
    return m_file && plat::WriteAll(*m_file, 0, &h, sizeof h) == ERROR_SUCCESS;
}

BOOL CMetadataUploadMgr::WriteSlot(uint32_t i, const PendingSlot& slot) {
    return m_file && plat::WriteAll(*m_file, kPendingSlotsOffset + uint64_t{i} * sizeof(PendingSlot), &slot,
                                    sizeof slot) == ERROR_SUCCESS;
}

BOOL CMetadataUploadMgr::Start(const std::wstring& folder) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_slotCount = 0;
    m_slots.clear();
    m_path = folder + L"\\PendingArchMetadataFiles.dat";
    const bool existed = plat::PathExists(m_path);
    plat::OpenMode mode = plat::OpenMode::ReadWrite(plat::Disposition::OpenAlways);
    mode.share = FILE_SHARE_READ;
    if (plat::Fs().Open(m_path, mode, &m_file) != ERROR_SUCCESS) {
        m_file.reset();
        return FALSE;
    }
    PendingHeader h{};
    // A list shorter than its header was cut off at its start, before it
    // could hold a slot (a start ended between creating the file and writing
    // the header): it is begun afresh, as one of another magic is.
    const DWORD header = existed ? plat::ReadExact(*m_file, 0, &h, sizeof h) : ERROR_HANDLE_EOF;
    if (header != ERROR_SUCCESS && header != ERROR_HANDLE_EOF) return FALSE;
    if (header == ERROR_SUCCESS) {
        uint64_t size = 0;
        if (m_file->GetSize(&size) != ERROR_SUCCESS) return FALSE;
        if (h.Magic == kPendingMagic && h.SlotCount != 0) {
            // The count is checked against the file: slots past its end are not there.
            const uint64_t present = (size - sizeof h) / sizeof(PendingSlot) + 1;
            const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(h.SlotCount, present));
            m_slots.resize(count);
            m_slotCount = count;
            for (uint32_t i = 0; i < count; ++i) {
                PendingSlot slot;
                size_t got = 0;
                if (m_file->ReadAt(kPendingSlotsOffset + uint64_t{i} * sizeof slot, &slot, sizeof slot, &got) !=
                    ERROR_SUCCESS)
                    return FALSE;
                if (got == 0) break;
                if (got != sizeof slot) return FALSE;
                slot.LocalBasePath[1023] = slot.CloudDirectory[1023] = 0;
                if (IsPending(slot)) m_slots[i] = std::make_unique<PendingSlot>(slot);
            }
            int total = 0;
            for (auto& s : m_slots) total += s ? 1 : 0;
            for (uint32_t i = 0; i < m_slots.size(); ++i) {
                if (!m_slots[i]) continue;
                const PendingSlot& s = *m_slots[i];
                std::wstring base = plat::FromU16Field(s.LocalBasePath, 1024);
                std::wstring cloud = plat::FromU16Field(s.CloudDirectory, 1024);
                std::wstring version = base + L"." + std::to_wstring(s.Version) + L".NoxF";
                int localFault = 0;
                uint32_t rc = 0;
                if (!SlotPathsBelong(base, cloud)) {
                    ArchLog(kLogError, L"FAILED: pending record [%u] names paths outside the catalog; dropped\n", i);
                    localFault = 1;
                    rc = ERROR_INVALID_DATA;
                }
                if (rc == 0) rc = UploadMetaDataFileToCloud(version, cloud, &localFault);
                if (rc == 0) rc = UploadMetaDataFileToCloud(base + L".NoxM", cloud, &localFault);
                if (rc == 0)
                    ArchLog(kLogDetail, L"total pending records: [%d] uploading file <%s>\n", total, base.c_str());
                if (rc != 0 && !localFault) return FALSE;  // the rest stays pending
                PendingSlot freed = FreedSlot();
                if (WriteSlot(i, freed)) m_slots[i].reset();
            }
            m_file.reset();
            (void)plat::Fs().Delete(m_path);
            m_slots.clear();
            m_slotCount = 0;
            if (plat::Fs().Open(m_path, mode, &m_file) != ERROR_SUCCESS) {
                m_file.reset();
                return FALSE;
            }
        }
    }
    if (!WriteHeader()) return FALSE;
    // The list and its name on the disk once; slots added later are flushed
    // with the file alone.
    if (m_file->Sync() != ERROR_SUCCESS || plat::Fs().SyncDirectory(folder) != ERROR_SUCCESS)
        ArchLog(kLogProgress, L"WARN: the pending upload list %s could not be flushed\n", m_path.c_str());
    return TRUE;
}

BOOL CMetadataUploadMgr::FreeSlot(uint32_t i) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (i >= m_slots.size()) return FALSE;
    if (!WriteSlot(i, FreedSlot())) return FALSE;
    m_slots[i].reset();
    return TRUE;
}

DWORD CMetadataUploadMgr::FlushList() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_file ? m_file->Sync() : ERROR_INVALID_HANDLE;
}

BOOL CMetadataUploadMgr::AddPending(const CFileInfo& info, uint32_t* index, bool flush) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_file) return FALSE;
    bool grew = false;
    uint32_t i = 0;
    while (i < m_slots.size() && m_slots[i]) ++i;
    if (i == m_slots.size()) {
        m_slots.resize(m_slots.empty() ? 101 : m_slots.size() + 100);
        m_slotCount = static_cast<uint32_t>(m_slots.size());
        grew = true;
    }
    auto slot = std::make_unique<PendingSlot>();
    std::memset(slot.get(), 0, sizeof *slot);
    slot->Signature = kPendingSlotSignature;
    if (!plat::ToU16Field(info.LocalBasePath(), slot->LocalBasePath, 1024) ||
        !plat::ToU16Field(info.cloudDestinationDir, slot->CloudDirectory, 1024))
        return FALSE;
    slot->Version = info.currentVersion;
    slot->SecondMark = kPendingSlotMark;
    slot->Valid = 1;
    PendingSlot copy = *slot;
    m_slots[i] = std::move(slot);
    if (!WriteSlot(i, copy)) return FALSE;
    if (grew && !WriteHeader()) return FALSE;
    // On the disk before the master file that the caller writes next lists the
    // new version: after a power loss the slot is there whenever that master
    // is, and the next start uploads the metadata. A freed slot needs no such
    // flush (a slot found again only uploads once more).
    if (flush && m_file->Sync() != ERROR_SUCCESS) return FALSE;
    if (index) *index = i;
    return TRUE;
}

bool CMetadataUploadMgr::HasPending(const std::wstring& localBasePath) {
    std::lock_guard<std::mutex> guard(m_lock);
    for (const auto& s : m_slots)
        if (s && plat::FromU16Field(s->LocalBasePath, 1024) == localBasePath) return true;
    return false;
}

void CMetadataUploadMgr::Stop() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_slots.clear();
    m_file.reset();
}

}  // namespace archive
