// One archived file's master metadata file "<name>.NoxM" (CMasterMetaDataMngr):
// the version counters, the source path of the first archive and, from
// 1,044, the chunk bitmap. A write job loads it, advances the version, merges
// away versions beyond the number to keep and writes it back whole at the
// end (temporary file, flush, rename): a kill leaves the old or the new file,
// never a mix. Restores and catalog browses read it once.
// REQUIRES: external synchronization (one job's thread).
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "Formats/ArchiveFormats.h"
#include "Store/ChunkBitmap.h"
#include "Store/FileInfo.h"

namespace archive {

class CMasterMetaDataMngr {
public:
    explicit CMasterMetaDataMngr(CFileInfo* fileInfo) : m_fileInfo(fileInfo) {}
    virtual ~CMasterMetaDataMngr() = default;
    CMasterMetaDataMngr(const CMasterMetaDataMngr&) = delete;
    CMasterMetaDataMngr& operator=(const CMasterMetaDataMngr&) = delete;

    // Loads (fetching a cloud copy when the local file is missing) and
    // advances the version. False when the file cannot be had or is damaged
    // (BackUpType 2 starts a damaged file afresh).
    BOOL StartForWriting();
    // Reads the local file for a restore or browse; the cloud is not asked.
    BOOL ReadForCatalog();
    // Loads the local file for a purge: counters as they stand (no new
    // version), the image kept for the bitmap. False when it is missing or
    // damaged; the cloud is not asked.
    BOOL StartForPurge();
    // Drops versions beyond the number to keep from the counters, freeing in
    // the bitmap the clusters only they used; their files are listed in
    // *dropped for the caller to delete once the new master file is written
    // (so that a kill never leaves a master listing a deleted version).
    // Without a number to keep (no job record, 0) nothing is dropped.
    void ProcessMerge(CBlockAllocMgr* bitmap, uint32_t keep, std::vector<uint32_t>* dropped);
    // Writes header, version information and bitmap as the new whole file.
    // beforeRename, when given, runs while the new file is flushed and must
    // succeed before it replaces the old one.
    BOOL Commit(const std::string& bitmapBytes, const std::function<DWORD()>& beforeRename = {});
    // The first half of a group's commit: the same whole file written to a
    // new temporary file beside the master (*temporary), not flushed; the
    // master stays as it was until PublishStaged puts the file in its place.
    BOOL Stage(const std::string& bitmapBytes, std::wstring* temporary);
    // The second half, for many files at once: flushes every staged file and
    // each of alsoFlush (files, or folders when they end with a separator),
    // then renames the staged files over their masters and flushes their
    // folders. published[i] tells whether master i was replaced (it may be
    // while a later step fails). 0 or the first error.
    static DWORD PublishStaged(const std::vector<std::pair<std::wstring, std::wstring>>& temporaryAndMaster,
                               const std::vector<std::wstring>& alsoFlush, const std::function<DWORD()>& alongside,
                               std::vector<bool>* published);
    // Repair: is there a cloud copy, and fetch it over the local file.
    BOOL CloudCopyExists() const;
    BOOL DownloadFromCloud();
    BOOL DeleteLocal();

    bool Existed() const { return m_existed; }
    // The local file was there but its header or counters were damaged.
    bool Damaged() const { return m_damaged; }
    const std::string& Image() const { return m_image; }
    VersionInfo& Info() { return m_info; }

private:
    BOOL Load(bool forWriting);
    bool ParseImage();
    // The whole file: header, version information, bitmap.
    std::string Bytes(const std::string& bitmapBytes);

    CFileInfo* m_fileInfo;
    MasterHeader m_header{kMasterMagic, kFormatVersion};
    VersionInfo m_info{};
    bool m_existed = false;
    bool m_damaged = false;
    std::string m_image;  // the file as read
};

}  // namespace archive
