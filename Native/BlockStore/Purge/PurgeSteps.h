// The steps of a purge transaction, one object per phase:
//   0 CBuildTractLog      record the entry's sessions in the journal
//   1 CMoveIdxFile        move the removed sessions' index files to ToPurge
//   2 CMergeData          merge each disk's data into the chain's base disk (merges only)
//   3 CMoveDataFile       swap the newest session's disk files for the merged ones (merges only)
//   4 CMoveSessionFolder  move the removed sessions' folders to ToPurge, update the session list
//   5 CDeleteFiles        delete the index files and folders gathered under ToPurge
//   6 CDeleteMarkFile     delete the journal
// A step that completes records the next phase; every file operation of a
// step also succeeds when repeated after a cut. Each journaled unit orders
// its writes: the data (moved or written and flushed), the rename, the flush
// of the folders (the retrying moves make both folders durable), then the
// journal entry (written whole and flushed, MergeMark.h).
//
// Steps run on the purge's thread and hold no lock of their own.
#pragma once

#include <string>

#include "Purge/PurgeSession.h"

class CDiskChain;

class CPurgeSessionStep {
public:
    explicit CPurgeSessionStep(int phase) : phase(phase) {}
    virtual ~CPurgeSessionStep() = default;
    CPurgeSessionStep(const CPurgeSessionStep&) = delete;
    CPurgeSessionStep& operator=(const CPurgeSessionStep&) = delete;

    virtual std::wstring GetPhaseName();
    virtual void Initialize(CMergeMark* mark, MergeMarkData* data, PurgePlanEntry* entry, MergeCallbackPair* pair,
                            DestSessionTable* table);
    virtual DWORD Execute() = 0;

    static const wchar_t* PhaseName(int phase);
    // A new step for a phase 0 to 6; null otherwise.
    static CPurgeSessionStep* Create(int phase);

protected:
    bool Ready() const { return mark && markData && destinations && planEntry; }
    // Raises the recorded phase to the step's phase + 1 (shared record first).
    DWORD RecordNextPhase(const char* function);
    // A fresh record read from the journal. 87 without a document.
    DWORD ReadFresh(MergeMarkData& data, const char* function);
    void ReportMoveFailure(const std::wstring& source, const std::wstring& target, DWORD code, DWORD kind);
    void ReportDeleteFailure(const std::wstring& path, DWORD code);

    CMergeMark* mark = nullptr;
    MergeMarkData* markData = nullptr;
    MergeCallbackPair* callbacks = nullptr;
    DestSessionTable* destinations = nullptr;
    PurgePlanEntry* planEntry = nullptr;
    int phase = 0;
    IEventMessage* jobLog = nullptr;
};

class CBuildTractLog final : public CPurgeSessionStep {
public:
    CBuildTractLog() : CPurgeSessionStep(0) {}
    DWORD Execute() override;
    void GetSessionFolder(DWORD session, std::wstring& folder);
};

class CMoveIdxFile final : public CPurgeSessionStep {
public:
    CMoveIdxFile() : CPurgeSessionStep(1) {}
    DWORD Execute() override;
};

class CMergeData final : public CPurgeSessionStep {
public:
    CMergeData() : CPurgeSessionStep(2) {}
    DWORD Execute() override;
    DWORD BuildVHDTractLogPhase1();
    DWORD GetVhdFiles(const std::vector<MergeSessionItem>& sessions, std::vector<std::wstring>& names);
    static DWORD GetNoxFilesFromSessionMap(const std::wstring& folder, std::vector<std::wstring>& names);

    struct ChainEntry {
        DWORD Disk = 0;
        CDiskChain* Chain = nullptr;
    };
    DWORD GetDiskChainList(std::vector<ChainEntry>& chains);
    DWORD InitialDiskChains(std::vector<ChainEntry>& chains);
    DWORD CompatibleCheck(DWORD disk);
    DWORD BuildVHDTractLogPhase2(std::vector<ChainEntry>& chains);
    DWORD MergeData(std::vector<ChainEntry>& chains);

    // A disk in VHD format is merged by the disk image's own merge, pair by
    // pair from the base up; each merged file takes its child's name, so the
    // merged disk ends under the newest disk's own name. Its item records
    // every move of phase 3 as done from the start: only the link file is
    // left to phase 3.
    static bool IsImageMergeItem(const MergeVhdItem& item);

private:
    // After the free-space refusal (before any disk is merged): the removed
    // sessions' index files go back from ToPurge and the journal goes.
    DWORD RollBackIndexMoves();
    bool m_refusedForSpace = false;

    // The base of the disk's chain, walked through the link files from the
    // newest session's disk: its full path (a file of the given disk format)
    // and session. 0 or an error.
    DWORD FindBaseDisk(const std::wstring& root, DWORD session, DWORD disk, DWORD format, std::wstring& base,
                       DWORD* baseSession);
};

class CMoveDataFile final : public CPurgeSessionStep {
public:
    CMoveDataFile() : CPurgeSessionStep(3) {}
    DWORD Execute() override;
    DWORD MoveNoxFile(MergeVhdItem& item);
    DWORD DeleteIncrementalNoxFile(MergeVhdItem& item);
    DWORD MoveNoxFilesFromFull2Incremental(MergeVhdItem& item);
    DWORD RenameFullNoxFilesOnIncrementalFolder(MergeVhdItem& item);
    DWORD UpdateMTAFile(MergeVhdItem& item);

private:
    // The copy side's moves of the files whose Status is `from` (the base's
    // files to their temporary names, or those to their final names), with
    // the activity kind of a failure; MoveNoxFilesFromFull2Incremental and
    // RenameFullNoxFilesOnIncrementalFolder are its two passes.
    DWORD MoveCopySide(MergeVhdItem& item, DWORD from, DWORD failureKind);
};

class CMoveSessionFolder final : public CPurgeSessionStep {
public:
    CMoveSessionFolder() : CPurgeSessionStep(4) {}
    DWORD Execute() override;
};

class CDeleteFiles final : public CPurgeSessionStep {
public:
    CDeleteFiles() : CPurgeSessionStep(5) {}
    DWORD Execute() override;
    void GetIdxFiles(const std::vector<MergeSessionItem>& sessions, std::vector<std::wstring>& paths);
};

class CDeleteMarkFile final : public CPurgeSessionStep {
public:
    CDeleteMarkFile() : CPurgeSessionStep(6) {}
    DWORD Execute() override;
    static DWORD DeleteOtherLikeMarkFile(const std::wstring& path);
};
