#include "Session/DestinationChange.h"

#include <cstring>

#include "CloudGateExports.h"
#include "Log/Activity.h"
#include "Log/ArchiveLog.h"
#include "Paths/ArchivePaths.h"
#include "Text.h"

namespace archive {
namespace {

constexpr const wchar_t* kMarkerFolder = L"NoxGUID";
constexpr const wchar_t* kGuidFile = L"GUIDFILE.txt";
constexpr const wchar_t* kEncryptionFile = L"FilecopyEncryptionSettings.dat";

}  // namespace

bool FirstRootFolder(std::wstring* name) {
    CCloudSession* s = GetSession();
    if (!s) return false;
    GUID find{};
    CloudFindEntry entry;
    std::memset(static_cast<void*>(&entry), 0, sizeof entry);
    if (CloudFindFirstFile(s->libraryId, &s->sessionId, L"\\\\*", &find, &entry) == 0) {
        bool found = entry.kind == 0;
        if (found) *name = plat::FromU16Field(entry.FileName, 1024);
        (void)CloudFindCloseFile(s->libraryId, &s->sessionId, &find);
        return found && IsSafeComponent(*name);
    }
    // CloudGate lists a root folder made in this session only once its
    // directory object has left its cache: this machine's node folder is
    // taken when it exists.
    std::wstring host = HostNodeName();
    CloudDirStatistics stats{};
    if (IsSafeComponent(host) &&
        CloudDirectoryStatistics(s->libraryId, &s->sessionId, (L"\\\\" + host).c_str(), 0, &stats) == 0) {
        *name = host;
        return true;
    }
    return false;
}

BOOL CDestinationChangeMngr::Init() {
    ArchLog(kLogProgress, L"########## Initializing Destination Change Management #######\n");
    std::wstring node;
    m_nodeFound = FirstRootFolder(&node);
    if (m_nodeFound) {
        GetSession()->nodeName = node;
    } else {
        node = L"temp";
    }
    m_file.directory = L"\\\\" + node + L"\\" + kMarkerFolder;
    m_file.name = kGuidFile;
    m_file.params = NewFileParams(1);
    return TRUE;
}

int32_t CDestinationChangeMngr::WalkMarkerFolder(bool create) {
    CCloudSession* s = GetSession();
    // Without a node folder there is no marker folder. The placeholder node
    // is not asked for: CloudGate would make it a root folder on first use,
    // and it would then pass for the destination's node.
    if (!create && !m_nodeFound) return 7;
    ArchLog(kLogProgress, L"Creating VTQ Destination Directory: [%s]\n", m_file.directory.c_str());
    std::wstring path = L"\\\\";
    int32_t rc = 0;
    bool first = true;
    for (const std::wstring& part : SplitPathComponents(m_file.directory)) {
        path += (first ? L"" : L"\\") + part;
        first = false;
        CloudDirStatistics stats{};
        rc = CloudDirectoryStatistics(s->libraryId, &s->sessionId, path.c_str(), 0, &stats);
        if (rc == 7 && create) {
            rc = CloudCreateDirectory(s->libraryId, &s->sessionId, path.c_str());
            if (rc == 0 || rc == 22 || rc == 100)
                ArchLog(kLogProgress, L"CloudCreateDirectory [Dir:%s] [Error:%d]\n", path.c_str(), rc);
        }
    }
    return rc;
}

int32_t CDestinationChangeMngr::OpenGuidFile(int32_t mode, bool create) {
    CCloudSession* s = GetSession();
    m_file.params = NewFileParams(mode);
    std::wstring path = m_file.Path();
    ArchLog(kLogProgress, L"CloudOpenFile [File:%s]\n", path.c_str());
    int32_t rc = CloudOpenFile(s->libraryId, &s->sessionId, path.c_str(), &m_file.params, &m_file.handle);
    ArchLog(kLogDetail, L"CloudOpenFile [File:%s] [Error:%d]\n", path.c_str(), rc);
    if (rc == 202 && create) {
        ArchLog(kLogError, L"CloudOpenFile [File:%s] does not exist, so creating\n", path.c_str());
        m_file.params = NewFileParams(0);
        rc = CloudCreateFile(s->libraryId, &s->sessionId, path.c_str(), &m_file.params, &m_file.handle);
        ArchLog(kLogError, L"CloudCreateFile [File:%s] [Error:%d]\n", path.c_str(), rc);
    }
    return rc;
}

int CDestinationChangeMngr::CheckDestination(DestinationGuidRecord* record) {
    CCloudSession* s = GetSession();
    ArchLog(kLogProgress, L"Checking whether Destination Changed or not\n");
    int32_t rc = WalkMarkerFolder(false);
    if (rc == 7) {
        ArchLog(kLogError, L"FAILED: GUID Folder does not exist in [%s], Destination Changed\n",
                m_file.directory.c_str());
        return 2;
    }
    if (rc != 0 && rc != 22 && rc != 100) return 0;
    rc = OpenGuidFile(1, false);
    if (rc == 202) {
        ArchLog(kLogError, L"FAILED: Failed to Open GUID File, Error: %d\n", rc);
        return -1;
    }
    if (rc != 0) return 0;
    DestinationGuidRecord read{};
    uint64_t done = 0;
    rc = CloudReadFile(s->libraryId, &s->sessionId, m_file.handle, &read, sizeof read, &done);
    if (rc != 0) {
        ArchLog(kLogError, L"FAILED: CloudReadFile failed, Error [%d]\n", rc);
        if (rc == 406) ReportActivity(kSeverityError, 7736);
        (void)CloudCloseFile(s->libraryId, &s->sessionId, m_file.handle);
        return -1;
    }
    if (record) *record = read;
    (void)CloudCloseFile(s->libraryId, &s->sessionId, m_file.handle);
    if (done == sizeof read && read.Magic == kDestinationGuidMagic) {
        ArchLog(kLogProgress, L"SUCCESS: Opened GUID File,[GUID: %s] Error: %d\n",
                plat::FromU16Field(read.GuidText, 40).c_str(), 0);
        return 1;
    }
    ArchLog(kLogError, L"ERROR: GUID File MAGIC HEADER mismatch - possibly corrupt\n");
    return -1;
}

int CDestinationChangeMngr::WriteDestinationGuid(DestinationGuidRecord* record) {
    CCloudSession* s = GetSession();
    if (record == nullptr) return -1;
    record->Magic = kDestinationGuidMagic;
    m_file.directory = CloudNodePath(kMarkerFolder);
    m_file.name = kGuidFile;
    m_nodeFound = true;
    std::wstring guid = plat::FromU16Field(record->GuidText, 40);
    ArchLog(kLogProgress, L"Writing GUID Info [%s]\n", guid.c_str());
    int result = 0;
    int32_t rc = WalkMarkerFolder(true);
    if (rc == 7) {
        ArchLog(kLogError, L"FAILED: GUID Folder does not exist in [%s], Destination Changed,Error[%d]\n",
                m_file.directory.c_str(), 7);
        result = 2;
    } else if (rc != 0 && rc != 22 && rc != 100) {
        result = rc;
    } else {
        rc = OpenGuidFile(2, true);
        if (rc == 202) {
            ArchLog(kLogError, L"FAILED: Failed to Open/Create GUID File, Error: %d\n", rc);
            result = -1;
        } else if (rc != 0) {
            result = rc;
        } else {
            uint64_t done = 0;
            rc = CloudWriteFile(s->libraryId, &s->sessionId, m_file.handle, record, sizeof *record, nullptr, &done);
            if (rc != 0) {
                ArchLog(kLogError, L"FAILED: CloudWriteFile ,Failed to write Data File Header Error[%d]\n", rc);
                if (rc == 406) ReportActivity(kSeverityError, 7735);
            } else {
                ArchLog(kLogProgress, L"SUCCESS: Writing GUID Header\n");
            }
            int32_t closed = CloudCloseFile(s->libraryId, &s->sessionId, m_file.handle);
            ArchLog(kLogProgress, L"SUCCESS: CloudCloseFile, Error: %d\n", closed);
            result = rc != 0 ? rc : closed;
        }
    }
    s->destinationGuid = guid;
    return result;
}

int IsFileCopyDestinationInitedForEncryptionImpl(int32_t* error, int32_t* exists, int32_t* encrypted) {
    *error = *exists = *encrypted = 0;
    std::wstring node;
    if (!FirstRootFolder(&node)) return 0;
    CCloudSession* s = GetSession();
    std::wstring path = L"\\\\" + node + L"\\" + kMarkerFolder + L"\\" + kEncryptionFile;
    CloudFileParams p = NewFileParams(1);
    int32_t rc = CloudFileInfo(s->libraryId, &s->sessionId, path.c_str(), &p);
    if (rc == 0) {
        *exists = 1;
        *encrypted = (p.Option & kCloudFileEncrypt) ? 1 : 0;
        return 0;
    }
    if (rc == 8 || rc == 202 || rc == 7) return 0;
    *error = rc;
    return -1;
}

int InitFileCopyDestinationForEncryptionImpl(int32_t* error, int32_t encrypt, const wchar_t* password) {
    *error = 0;
    CCloudSession* s = GetSession();
    std::wstring host = L"\\\\" + HostNodeName();
    for (const std::wstring& dir : {host, host + L"\\" + kMarkerFolder}) {
        int32_t rc = CloudCreateDirectory(s->libraryId, &s->sessionId, dir.c_str());
        if (rc == 0 || rc == 22 || rc == 100) {
            ArchLog(kLogProgress, L"CloudCreateDirectory [Dir:%s] [Error:%d]\n", dir.c_str(), rc);
        } else {
            ArchLog(kLogProgress, L"Failed to create VTQ directory [Dir:%s] [Error:%d]\n", dir.c_str(), rc);
            *error = rc;
            return -1;
        }
    }
    std::wstring path = host + L"\\" + kMarkerFolder + L"\\" + kEncryptionFile;
    CloudFileParams p = NewFileParams(0);
    if (encrypt == 1) {
        p.Option = kCloudFileEncrypt;
        std::wstring pw = password ? password : L"";
        if (pw.size() > 511) pw.resize(511);
        (void)plat::ToU16Field(pw, p.EncryptionPassword, kCloudFilePasswordUnits);
        p.CryptoApiType = 1;
        p.AlgType = 3;
    }
    int32_t handle = 0;
    int32_t rc = CloudCreateFile(s->libraryId, &s->sessionId, path.c_str(), &p, &handle);
    std::memset(p.EncryptionPassword, 0, sizeof p.EncryptionPassword);
    if (rc != 0) {
        ArchLog(kLogError, L"InitFileCopyDestinationForEncryption:: CloudCreateFile fails\n");
        LogCloudError(rc);
        *error = rc;
        return -1;
    }
    ArchLog(kLogProgress, L"file created [%s] [Error:%d]\n", path.c_str(), 0);
    rc = CloudCloseFile(s->libraryId, &s->sessionId, handle);
    if (rc == 428) {
        ArchLog(kLogError, L"InitFileCopyDestinationForEncryption:: CloudCloseFile fails\n");
        LogCloudError(rc);
        *error = 428;
        return -1;
    }
    return 0;
}

int ValidateFileCopyDestEncrPasswordImpl(const wchar_t* password, int32_t* error) {
    *error = 0;
    std::wstring node;
    if (!FirstRootFolder(&node)) return -1;
    CCloudSession* s = GetSession();
    std::wstring path = L"\\\\" + node + L"\\" + kMarkerFolder + L"\\" + kEncryptionFile;
    CloudFileParams p = NewFileParams(1);
    p.Option = kCloudFileEncrypt;
    std::wstring pw = password ? password : L"";
    if (pw.size() > 511) pw.resize(511);
    (void)plat::ToU16Field(pw, p.EncryptionPassword, kCloudFilePasswordUnits);
    p.CryptoApiType = 1;
    p.AlgType = 3;
    int32_t handle = 0;
    int32_t rc = CloudOpenFile(s->libraryId, &s->sessionId, path.c_str(), &p, &handle);
    std::memset(p.EncryptionPassword, 0, sizeof p.EncryptionPassword);
    if (rc != 0) {
        *error = rc;
        if (rc == 422 || rc == 423 || rc == 424) {
            ArchLog(kLogProgress, L"open file failed for incorrect encr password or algo or crypto type [Error:%d]\n",
                    rc);
            return 0;
        }
        ArchLog(kLogError, L"failed to open file [%s] [Error:%d]\n", path.c_str(), rc);
        return -1;
    }
    ArchLog(kLogProgress, L"open file succeeded[Error:%d]\n", 0);
    rc = CloudCloseFile(s->libraryId, &s->sessionId, handle);
    if (rc == 428) {
        ArchLog(kLogError, L"ValidateFileCopyDestEncrPassword:: CloudCloseFile fails\n");
        LogCloudError(rc);
        *error = 428;
        return -1;
    }
    return 0;
}

}  // namespace archive
