// The Exchange writer callback: a writer enumeration hands it each writer it
// finds; it keeps the Exchange writer's identity, metadata document and file
// descriptions, pairs the transaction log specifications with the checkpoint
// file of their folder, asks the database utility for each checkpoint's
// current log generation and stores everything in a compound file. The same
// class loads such a file back (the guest application probe's
// "ExchangeLogInfos.stg").
//
// The compound file: streams m_WriterName, m_WriterID, m_InstanceName,
// m_InstanceID, m_WriterMetadata (strings), storages m_FileElenmentVec and
// m_LogInfos, each a list: a stream "ITEM_COUNT" (unsigned 4 bytes) and one
// storage "ITEM[%u]" per item. A FileElement item holds m_wsFilePath,
// m_wsExpandedPath, m_wsFileDesc (strings) and m_bIsRecursive (signed 4 bytes,
// 0 or 1); a LogInfo item m_LogSeqNumber (signed 8 bytes), m_strLogsPath and
// m_strchkPath. Each stream holds one value as the variant stream persistence
// writes it: the variant type (u16: 8 string, 3 signed 4 bytes, 19 unsigned 4
// bytes, 20 signed 8 bytes), then the integer, or for a string a u32 byte
// count N and N bytes of UTF-16LE text with its terminating zero.
//
// REQUIRES: one thread per object.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "StructuredStorage.h"
#include "WinTypes.h"
#include "WriterRecords.h"

namespace coreapi {

constexpr wchar_t kExchangeWriterId[] = L"{76fe1ac4-15f7-4bcd-987e-8e1acb462fb7}";
// Strings stored in the compound file hold at most this many bytes.
constexpr uint32_t kMaxStoredStringBytes = 0x100000;

// A writer as the enumeration describes it. Null texts count as empty.
class IWriterDescription {
public:
    virtual const wchar_t* WriterName() = 0;
    virtual const wchar_t* WriterId() = 0;  // the writer class id as text
    virtual const wchar_t* InstanceName() = 0;
    virtual const wchar_t* InstanceId() = 0;
    virtual const wchar_t* WriterMetadata() = 0;  // the writer metadata document (XML)
    // Appends the writer's file descriptions, expanded paths included.
    virtual void GetFileElements(std::vector<FileElement>& files) = 0;

protected:
    ~IWriterDescription() = default;
};

class IWriterCallBack {
public:
    virtual HRESULT OnWriter(IWriterDescription* writer) = 0;

protected:
    ~IWriterCallBack() = default;
};

class CWriterCallBack : public IWriterCallBack {
public:
    CWriterCallBack();

    // Records the Exchange writer and writes resultPath (replacing a file
    // there); any other writer only sets m_WriterID. Always 0: a file that
    // cannot be written is not reported.
    HRESULT OnWriter(IWriterDescription* writer) override;

    // Writes the fields into an open storage. 0 or the first failure of the
    // two lists (a failure of the identity streams is not returned).
    HRESULT SaveToStorage(plat::stg::Storage* root);
    // Reads the fields from an open storage. 0 or the first failure of the two
    // lists (STG_E_FILENOTFOUND for a missing element); what was read before a
    // failure stays. A failure of the identity streams is not returned.
    HRESULT LoadFromStorage(plat::stg::Storage* root);

    // Pairs log and checkpoint specifications of one folder into m_LogInfos.
    void CollectLogInfos();
    // The checkpoint's current log generation from the database utility's
    // "Checkpoint: (" line; false when the utility does not run to its end or
    // gives no usable line.
    bool GetCheckpointGeneration(const std::wstring& path, uint64_t* generation);
    // Runs the utility with its arguments, its standard output and error in
    // text. True when the process was seen to end.
    bool RunAndCaptureOutput(const std::vector<std::wstring>& args, std::string* text);

    std::wstring resultPath;   // the file OnWriter writes; set by the owner
    std::wstring utilityPath;  // the database utility; default: "esentutl" beside this library
    std::wstring m_WriterName;
    std::wstring m_WriterID;
    std::wstring m_InstanceName;
    std::wstring m_InstanceID;
    std::wstring m_WriterMetadata;
    std::vector<FileElement> m_FileElenmentVec;
    std::vector<LogInfo> m_LogInfos;
};

// The generation of the last "Checkpoint: (" line of the utility's output.
bool ParseCheckpointGeneration(const std::string& output, uint64_t* generation);

}  // namespace coreapi
