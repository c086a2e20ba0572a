// The cloud file system's local record files, each read the way its owner
// reads it: a directory's record file (flagged 2,068-byte entries), the
// pending directory-upload file (stamped 8,194-byte records), the error
// cache's record file (8,204-byte slots) and a delete list (counted names).
// The input is split into the four files.
#include "CloudFuzzHome.h"
#include "DeleteManager/FileDeleteData.h"
#include "Directory/DirectoryFormat.h"
#include "ErrorCache/ErrorData.h"
#include "RecordFiles/FixedFileDB.h"
#include "RecordFiles/SlotRecordFiles.h"
#include "RecordFiles/VariableFileDB.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    nox_fuzz::FreshCloudHome();
    const std::vector<std::string> parts = nox_fuzz::SplitInput(data, size, 4);
    const auto place = [&](size_t i, const char* name) {
        const std::string& bytes = i < parts.size() ? parts[i] : std::string();
        return plat::FromUtf8(nox_fuzz::PlaceFile(name, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    };
    {
        CFileRecordManger records(nullptr, place(0, "entries.dir"), CDirectoryObjectEntryDiskCachedData::kImageSize);
        CDirectoryObjectEntryDiskCachedData entry;
        for (int r = records.GetFirstRecord(entry), n = 0; r == 0 && n < 100000; r = records.GetNextRecord(entry), ++n)
            (void)entry.GetName();
        records.GetCloseRecord();
    }
    {
        CSharedRecordFile pending(nullptr, place(1, "pending.dat"), CDirectoryObjectMgrDiskCachedData_V2::kImageSize);
        for (uint32_t i = 0; i < 100000; ++i) {
            CDirectoryObjectMgrDiskCachedData_V2 record;
            const int32_t r = pending.GetRecord(i, record);
            if (r == -1 || r == -2) break;
            (void)record.GetObjectName();
            (void)record.GetLocalFile();
        }
    }
    {
        CFixedFileDB errors;
        if (errors.Init(nullptr, place(2, "errors.cac"), static_cast<int32_t>(CErrorData::kImageSize)) == 0) {
            CErrorData record;
            uint32_t index = 0;
            for (int n = 0; n < 100000 && errors.GetNextRecord(record, &index) == 0; ++n) {
            }
        }
    }
    {
        CVariableFileDB list;
        list.Init(nullptr, place(3, "delete.lst"), false, CDeleteFileEntry::kMaxNameBytes);
        CDeleteFileEntry entry;
        for (int r = list.GetFirstRecord(entry), n = 0; r == 0 && n < 100000; r = list.GetNextRecord(entry), ++n) {
        }
        list.GetCloseRecord();
        (void)list.StopDeleteTimer();
    }
    return 0;
}
