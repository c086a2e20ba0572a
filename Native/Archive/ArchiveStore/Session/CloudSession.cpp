#include "Session/CloudSession.h"

#include <cstring>
#include <memory>
#include <mutex>

#include "CloudGateExports.h"
#include "CoreFuncsHostServices.h"
#include "CryptoLayer.h"
#include "Files.h"
#include "Log/Activity.h"
#include "Log/ArchiveLog.h"
#include "Log/InstallPath.h"
#include "Module.h"
#include "Paths/ArchivePaths.h"
#include "Registry.h"
#include "Session/DestinationChange.h"
#include "Text.h"

namespace archive {
namespace {

// The process's session: made by the first GetSession, ended by the last
// SessionClose. The holder is never destroyed, so no destructor at process
// exit calls into CloudGate for a session nobody closed.
std::unique_ptr<CCloudSession>& SessionHolder() {
    static auto* holder = new std::unique_ptr<CCloudSession>;
    return *holder;
}
int32_t g_refCount = 0;
bool g_started = false;

// Stored without being read by CloudGate.
constexpr const wchar_t* kRequesterText = L"ArchiveStore";

void CopyText(const wchar_t* text, char16_t* field, size_t units) {
    if (text == nullptr) return;
    std::wstring t(text);
    if (t.size() > 255) t.resize(255);
    (void)plat::ToU16Field(t, field, units);
}

void SplitProxyUser(const wchar_t* text, CloudProviderInfo* info) {
    if (text == nullptr) return;
    std::wstring t(text);
    size_t slash = t.find(L'\\');
    if (slash == std::wstring::npos) {
        CopyText(t.c_str(), info->ProxyUserName, 256);
    } else {
        CopyText(t.substr(slash + 1).c_str(), info->ProxyUserName, 256);
        CopyText(t.substr(0, slash).c_str(), info->ProxyDomain, 256);
    }
}

std::wstring ProviderTokenPassPhrase() {
    std::wstring value = L"BLUEMOTH_GRAVEL_TANKARDS";
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, KEY_READ, &key) == ERROR_SUCCESS) {
        std::wstring stored;
        if (plat::RegGetString(key, L"ProviderTokenPassPhrase", &stored) == ERROR_SUCCESS && !stored.empty())
            value = stored;
        RegCloseKey(key);
    }
    return value;
}

// The provider token: the cipher's hash of the provider string. The hash is
// slow by design, so the last answer is kept for the same text.
bool HashProviderString(const std::wstring& text, std::wstring* token) {
    if (text.empty()) {
        ArchLog(kLogError, L"Input string is empty\n");
        return false;
    }
    static std::mutex lock;
    static std::wstring lastText, lastToken, lastPhrase;
    std::wstring phrase = ProviderTokenPassPhrase();
    std::lock_guard<std::mutex> guard(lock);
    if (text == lastText && phrase == lastPhrase && !lastToken.empty()) {
        *token = lastToken;
        return true;
    }
    CCryptoParam param(1, 1, 1, 3, 1, 3, phrase);
    LONG err = 0;
    ICryptoWrapperInterface* crypto = ICryptoWrapFactory::CryptoWrapInstance(param, true, &err);
    if (crypto == nullptr) {
        ArchLog(kLogError, L"CryptoWrapInstance failed err [%d]\n", static_cast<int>(err));
        return false;
    }
    std::u16string units = plat::ToU16(text);
    std::wstring hash;
    LONG rc = crypto->CreateHashForString(units.data(), static_cast<DWORD>(units.size() * 2), hash, 3);
    ICryptoWrapFactory::ReleaseCryptoWrapInstance(&crypto);
    if (rc != 0) {
        ArchLog(kLogError, L"CreateHashForString failed err [%d]\n", static_cast<int>(rc));
        return false;
    }
    lastText = text;
    lastPhrase = phrase;
    lastToken = hash;
    *token = hash;
    return true;
}

int32_t AddProvider(CCloudSession& s) {
    ArchLog(kLogProgress, L"AddCloudProvider: ProviderToken[%s]\n", s.providerToken.c_str());
    int32_t rc = AddCloudProvider(s.libraryId, nullptr, s.vendorInfo.get(), 1, kRequesterText, s.providerToken.c_str());
    if (rc == 403) {
        rc = UpdateCloudProvider(s.libraryId, s.providerToken.c_str(), s.vendorInfo.get(), 1);
        ArchLog(kLogError, L"UpdateCloudProvider: Error[%d]\n", rc);
        return rc;
    }
    if (rc != 0) ArchLog(kLogError, L"AddCloudProvider: Error[%d]\n", rc);
    return rc;
}

int OpenSession(const CloudDestinationDesc* d, _QXARCHIVEJOBSCRIPT* job, uint32_t* error) {
    CCloudSession* s = GetSession();
    if (s == nullptr) return 0;
    if (g_refCount > 0) {
        ++g_refCount;
        ArchLog(kLogProgress, L"InitCloudSession REF COUNT %d\n", g_refCount);
        return 1;
    }
    s->job = job;
    s->installFolder = ArchiveInstallFolder();
    if (job) {
        SetActivityJobId(job->ulShrMemID);
        ArchLog(kLogDetail, L"JobID: %d\n", static_cast<int>(job->ulShrMemID));
    }
    ArchLog(kLogDetail, L"############### InitCloudSession ###############\n");
    auto info = std::make_unique<CloudProviderInfo>();
    std::memset(static_cast<void*>(info.get()), 0, sizeof *info);
    const DWORD type = d ? d->dwDestType : 0xFFFFFFFFu;
    info->VendorType = static_cast<int32_t>(type);
    std::wstring url, bucket, destPath;
    if ((type == 0 || type == 1 || type == 5) && d->pCloudDest) {
        const _QXARCHIVECLOUDDESTINFO* c = d->pCloudDest;
        CopyText(c->pwszCloudVendorURL, info->VendorURL, 256);
        CopyText(c->pwszVendorUsername, info->UserName, 256);
        CopyText(c->pwszVendorPassword, info->UserPassword, 256);
        CopyText(c->pwszCloudBucketName, info->ContainerName, 256);
        CopyText(c->pwszCloudBucketRegionName, info->Region, 256);
        CopyText(c->pwszVendorCertificatePath, info->CertificatePath, 1024);
        if (c->bUseProxy == 1) {
            CopyText(c->pwszProxyServerName, info->ProxyServerURL, 256);
            CopyText(std::to_wstring(c->dwProxyServerPort).c_str(), info->ProxyServerPort, 256);
            SplitProxyUser(c->pwszproxyUserName, info.get());
            CopyText(c->pwszProxyPassword, info->ProxyPassword, 256);
        }
        url = plat::FromU16Field(info->VendorURL, 256);
        bucket = plat::FromU16Field(info->ContainerName, 256);
        if (type == 1) {
            ArchLog(kLogProgress, L"Azure CloudVendorURL [%s]\n", url.c_str());
            ArchLog(kLogProgress, L"Azure region Name[%s]\n", bucket.c_str());
        } else if (!url.empty()) {
            ArchLog(kLogProgress, L"CloudVendorURL [%s]\n", url.c_str());
        }
    } else if (type == 4 && d->pDiskDest) {
        const _QXARCHIVEDISKDESTINFO* k = d->pDiskDest;
        CopyText(k->pwszUserName, info->UserName, 256);
        CopyText(k->pwszPassword, info->UserPassword, 256);
        CopyText(k->pwszDestpath, info->CertificatePath, 1024);
        destPath = plat::FromU16Field(info->CertificatePath, 1024);
        ArchLog(kLogProgress, L"Archive destination Path Configured [%s]\n", destPath.c_str());
    }
    s->chunkSize = kSessionChunkSize;
    s->vendorInfo = std::move(info);
    std::wstring program = plat::GetExecutablePath();
    if (program.empty()) {
        ArchLog(kLogError, L"InitCloudSession: GetModuleFileName. Err [%d]\n", 2);
        return 0;
    }
    if (program.size() > 260) program.resize(260);
    std::wstring providerString;
    if (type == 0 || type == 1 || type == 5)
        providerString =
            plat::Format(L"%d_%s_%s_%s", static_cast<int>(type), url.c_str(), bucket.c_str(), program.c_str());
    else if (type == 4)
        providerString = plat::Format(L"%d_%s_%s", 4, destPath.c_str(), program.c_str());
    else
        ArchLog(kLogError, L"Invalid destination Type received to the File Store module. \n");
    if (providerString.size() > 2048) providerString.resize(2048);
    if (!HashProviderString(providerString, &s->providerToken)) {
        ArchLog(kLogError, L"InitCloudSession: Failed to create the hash for the provider string\n");
        return 0;
    }
    int32_t rc = StartCloudGate(&s->libraryId);
    *error = static_cast<uint32_t>(rc);
    if (rc != 0) return 0;
    rc = AddProvider(*s);
    *error = static_cast<uint32_t>(rc);
    if (rc != 0 && rc != 403) {
        ArchLog(kLogError, L"FAILED: AddCloudProvider, Error[%d]\n", rc);
        return 0;
    }
    ArchLog(kLogProgress, L"SUCCESS: AddCloudProvider, Error[%d]\n", rc);
    rc = BeginCloudSession(s->libraryId, s->providerToken.c_str(), &s->sessionId);
    *error = static_cast<uint32_t>(rc);
    if (rc != 0) {
        ArchLog(kLogError, L"FAILED: BeginCloudSession, Error[%d]\n", rc);
        return 0;
    }
    ArchLog(kLogProgress, L"SUCCESS: BeginCloudSession, Error[%d]\n", rc);
    ++g_refCount;
    return 1;
}

// Write access of a share destination for jobs that write.
int AccessCheck(_QXARCHIVEJOBSCRIPT* job) {
    if (job == nullptr || (job->usJobType != 8 && job->usJobType != 9 && job->usJobType != 11)) return 1;
    CCloudSession* s = GetSession();
    int32_t rights = 0;
    if (CloudCheckAccessRights(s->libraryId, &s->sessionId, &rights) != 0) return 0;
    if (rights & 2) return 1;
    ReportActivity(kSeverityError, 7737);
    ArchLog(kLogError, L"The destination does not allow writing\n");
    return 0;
}

}  // namespace

CCloudSession::~CCloudSession() {
    if (!providerToken.empty()) {
        int32_t rc = RemoveCloudProvider(libraryId, providerToken.c_str());
        if (rc != 0) ArchLog(kLogError, L"RemoveCloudProvider retcode <%ld>\n", rc);
    }
    if (vendorInfo) std::memset(static_cast<void*>(vendorInfo.get()), 0, sizeof *vendorInfo);  // holds passwords
}

bool CCloudSession::IsOpen() const { return g_refCount > 0 && this == SessionHolder().get(); }

CCloudSession* GetSession() {
    std::unique_ptr<CCloudSession>& session = SessionHolder();
    if (!session) session.reset(new (std::nothrow) CCloudSession);
    return session.get();
}

bool& CloudGateStarted() { return g_started; }

int32_t StartCloudGate(int32_t* libraryId) {
    if (g_started) return 0;
    std::wstring folder = ArchiveInstallFolder() + L"\\BIN";
    if (folder.size() > 512) folder.resize(512);
    ArchLog(kLogProgress, L"InitVTQ(%s)\n", folder.c_str());
    int32_t rc = InitVTQ(libraryId, folder.c_str());
    if (rc != 0) {
        ArchLog(kLogError, L"FAILED: InitVTQ,  Error[%d]\n", rc);
        return rc;
    }
    g_started = true;
    return 0;
}

int SessionOpen(const CloudDestinationDesc* destination, _QXARCHIVEJOBSCRIPT* job, uint32_t* error) {
    uint32_t ignored = 0;
    if (error == nullptr) error = &ignored;
    *error = 0;
    int opened = OpenSession(destination, job, error);
    if (!opened) {
        ArchLog(kLogError, L"FAILED: InitCloudSession\n");
        return 0;
    }
    CDestinationChangeMngr manager;
    if (!manager.Init()) {
        ArchLog(kLogError, L"FAILED: InitDestinationChngMngt\n");
        return 0;
    }
    DestinationGuidRecord record{};
    GetSession()->destinationGuid =
        manager.CheckDestination(&record) == 1 ? plat::FromU16Field(record.GuidText, 40) : std::wstring();
    ArchLog(kLogProgress, L"SUCCESS: InitCloudSession\n");
    return opened;
}

int SessionOpenEx(_QXARCHIVEJOBSCRIPT* job, uint32_t* error) {
    uint32_t ignored = 0;
    if (error == nullptr) error = &ignored;
    *error = 0;
    if (job == nullptr) return 0;
    SetActivityJobId(job->ulShrMemID);
    CloudDestinationDesc d{job->pDiskDest, job->pCloudDest, job->dwDestType, kSessionChunkSize, 0, 0};
    bool share = false;
    if (job->dwDestType == 4 && job->pDiskDest && job->pDiskDest->pwszDestpath) {
        std::wstring dest = job->pDiskDest->pwszDestpath;
        share = dest.size() >= 2 && dest[0] == L'\\' && dest[1] == L'\\';
        bool local = !(dest.size() >= 1 && dest[0] == L'\\') && !(dest.size() >= 2 && dest[1] == L'\\');
        if (local) (void)plat::CreateDirectoryTree(dest);
    }
    const _QXARCHIVECLOUDDESTINFO* c = job->pCloudDest;
    switch (job->dwDestType) {
        case 0:
            ReportActivity(kSeverityInfo, 7733, c && c->pwszCloudVendorURL ? c->pwszCloudVendorURL : L"",
                           c && c->pwszCloudDisplayBucketName ? c->pwszCloudDisplayBucketName : L"");
            break;
        case 1:
            ReportActivity(kSeverityInfo, c && c->dwCloudVendorSubType == 2 ? 7754 : 7734,
                           c && c->pwszCloudVendorURL ? c->pwszCloudVendorURL : L"",
                           c && c->pwszCloudDisplayBucketName ? c->pwszCloudDisplayBucketName : L"");
            break;
        case 4:
            ReportActivity(kSeverityInfo, 7700,
                           job->pDiskDest && job->pDiskDest->pwszDestpath ? job->pDiskDest->pwszDestpath : L"");
            break;
        case 5:
            ReportActivity(kSeverityInfo, 7738, c && c->pwszCloudVendorURL ? c->pwszCloudVendorURL : L"",
                           c && c->pwszCloudDisplayBucketName ? c->pwszCloudDisplayBucketName : L"");
            break;
        default:
            break;
    }
    if (SessionOpen(&d, job, error)) return share ? AccessCheck(job) : 1;
    if (*error == 602) {
        DWORD impersonated = QxImpersonate();
        if (SessionOpen(&d, job, error)) return AccessCheck(job);
        ReportActivity(kSeverityError, 7720);
        if (impersonated == 0) QxRevertToSelf();
        return 0;
    }
    ReportActivity(kSeverityError, 7703);
    switch (*error) {
        case 0:
            break;
        case 406:
            ReportActivity(kSeverityError, 7755);
            break;
        case 417:
            ReportActivity(kSeverityError, 7747);
            break;
        case 420:
            ReportActivity(kSeverityError, 7708);
            break;
        case 603:
            ReportActivity(kSeverityError, 7721);
            break;
        case 604:
            ReportActivity(kSeverityError, 7722);
            break;
        case 605:
            ReportActivity(kSeverityError, 7723);
            break;
        default:
            ArchLog(kLogError, L"VTQ internal error: %d \n", static_cast<int>(*error));
            ReportActivity(kSeverityError, 7709, *error);
            break;
    }
    return 0;
}

int SessionClose() {
    if (g_refCount > 0) {
        --g_refCount;
        if (g_refCount == 0) {
            std::unique_ptr<CCloudSession>& s = SessionHolder();
            if (s) (void)EndCloudSession(s->libraryId, &s->sessionId);
            ArchLog(kLogProgress, L"###############Closing Cloud Session REF COUNT %d###############\n", 0);
            s.reset();
            return 1;
        }
        ArchLog(kLogProgress, L"CloseCloudSession REF COUNT %d\n", g_refCount);
        return 1;
    }
    if (!SessionHolder()) return 0;
    SessionHolder().reset();
    ArchLog(kLogProgress, L"CloseCloudSession REF COUNT %d\n", 0);
    return 1;
}

void ApplyEncryption(const CCloudSession& session, CloudFileParams* params) {
    if (!session.Encrypts()) return;
    ArchLog(kLogDetail, L"Encryption flag is ON\n");
    params->Option |= kCloudFileEncrypt;
    std::wstring password = session.Password();
    if (password.size() > 511) password.resize(511);
    (void)plat::ToU16Field(password, params->EncryptionPassword, kCloudFilePasswordUnits);
    params->CryptoApiType = 1;
    params->AlgType = 3;
}

CloudFileParams NewFileParams(int32_t mode) {
    CloudFileParams p;
    std::memset(static_cast<void*>(&p), 0, sizeof p);
    p.fileAccessMode = mode;
    p.ChunkSize = static_cast<int64_t>(kSessionChunkSize);
    return p;
}

}  // namespace archive
