#include "History/JobHistory.h"

#include "BackupMethodNames.h"
#include "CoreApiMain.h"
#include "Helpers.h"
#include "SystemInfo.h"
#include "Text.h"

namespace coreapi {
namespace {

// The session version the engine writes (CoreFuncs' GetSessVerStr).
constexpr int kSessVerMajor = 2;
constexpr int kSessVerMinor = 1;

std::wstring OrEmpty(const wchar_t* s) { return s ? s : L""; }

const _QXNODE* FirstNode(const _QXJOBSCRIPT* job) {
    return job->nNodeItems > 0 && job->pQxNodeList ? &job->pQxNodeList[0] : nullptr;
}

const wchar_t* FirstNodeName(const _QXJOBSCRIPT* job) {
    const _QXNODE* n = FirstNode(job);
    return n ? n->pwszNodeName : nullptr;
}

}  // namespace

bool HasHistory(uint32_t jobType) {
    return jobType == kJobTypeBackup || jobType == kJobTypeVmBackup || jobType == kJobTypeNodeBackup;
}

std::wstring BackupKindText(uint32_t jobMethod) {
    const wchar_t* name = BackupMethodName(jobMethod);
    return name ? name : L"Unknown";
}

std::wstring GetOSName() {
    plat::OsVersionInfo v;
    if (!plat::GetOsVersion(&v)) return L"Unrecognized OS";
    plat::ProcessorInfo p;
    plat::GetProcessorInfo(&p);
    const bool workstation = v.productType == 1;
    if (v.platformId == 0) return L"Microsoft Win32s";
    if (v.platformId == 1) {
        const wchar_t second = v.csdVersion.size() > 1 ? v.csdVersion[1] : L'\0';
        if (v.majorVersion == 4 && v.minorVersion == 0)
            return std::wstring(L"Microsoft Windows 95") + (second == L'C' || second == L'B' ? L" OSR2" : L"");
        if (v.majorVersion == 4 && v.minorVersion == 10)
            return std::wstring(L"Microsoft Windows 98") + (second == L'A' ? L" SE" : L"");
        if (v.majorVersion == 4 && v.minorVersion == 90) return L"Microsoft Windows Millennium Edition";
        return L"Unrecognized OS";
    }
    if (v.platformId != 2) return L"Unrecognized OS";
    if (v.majorVersion <= 4) return L"Microsoft Windows NT";
    if (v.majorVersion == 5 && v.minorVersion == 0) return L"Microsoft Windows 2000";
    if (v.majorVersion == 5 && v.minorVersion == 1) return L"Microsoft Windows XP";
    if (v.majorVersion == 5 && v.minorVersion == 2) {
        if (workstation && p.processorArchitecture == PROCESSOR_ARCHITECTURE_AMD64)
            return L"Microsoft Windows XP Professional x64 Edition";
        return L"Microsoft Windows Server 2003";
    }
    if (v.majorVersion == 6 && v.minorVersion == 0) return workstation ? L"Windows Vista" : L"Windows Server Longhorn";
    if (v.majorVersion == 6 && v.minorVersion == 1) return workstation ? L"Windows 7" : L"Windows Server 2008 R2";
    if (v.majorVersion == 6 && v.minorVersion == 2) return workstation ? L"Windows 8" : L"Windows Server 2012";
    return L"Unrecognized OS";
}

std::wstring GetArchitectureName() {
    plat::ProcessorInfo p;
    plat::GetProcessorInfo(&p);
    static const wchar_t* const names[] = {L"X86",  L"MIPS",    L"ALPHA", L"PPA",   L"SHX",          L"ARM",
                                           L"IA64", L"ALPHA64", L"MSIL",  L"AMD64", L"IA32 on Win64"};
    return p.processorArchitecture < 11 ? names[p.processorArchitecture] : L"Unknown Architecture";
}

int GetUtcDateTime(std::wstring* date, std::wstring* time, FILETIME* now) {
    SYSTEMTIME st{};
    GetSystemTime(&st);
    if (date) *date = plat::Format(L"%.4d-%.2d-%.2d", st.wYear, st.wMonth, st.wDay);
    if (time) *time = plat::Format(L"%.2d:%.2d:%.2d", st.wHour, st.wMinute, st.wSecond);
    if (now) SystemTimeToFileTime(&st, now);
    return 0;
}

int InitBackupInfoPreJob(BackupInfoRecord* history, const _QXJOBSCRIPT* job) {
    if (!history || !job || !HasHistory(job->usJobType)) return -1;
    BackupInfoRecord r;
    r.Version = plat::Format(L"%d.%d", kSessVerMajor, kSessVerMinor);
    r.BackupName = OrEmpty(job->pwszComments);
    r.ServerInfo.HostName = OrEmpty(FirstNodeName(job));
    r.ServerInfo.CPU = GetArchitectureName();
    r.ServerInfo.OS = GetOSName();
    GetUtcDateTime(&r.TimeStamp.Date, &r.TimeStamp.Time);
    r.BackupStatus.Status = L"Active";
    r.BackupDetail.JobID = std::to_wstring(job->ulShrMemID);
    GUID guid{};
    NewGuid(guid);
    r.BackupDetail.SessGuid = GuidToBracedUpper(guid);
    r.BackupDetail.BackupType = BackupKindText(job->usJobMethod);
    r.BackupDetail.CompressType = plat::Format(L"%d", static_cast<int>(job->dwCompressionLevel));
    r.BackupDetail.DataSizeKB = L"0";
    *history = std::move(r);
    return 0;
}

void FillVMInfoFromNode(const _QXJOBSCRIPT* job, VMInfoRecord* vm) {
    const _QXNODE* n = FirstNode(job);
    if (!n || !vm) return;
    const VC_ESX_CREDENTIALS_JobScript& c = n->m_VCESXCredentials;
    vm->VCenter.ServerName = OrEmpty(c.ServerName);
    vm->VCenter.UserName = OrEmpty(c.Username);
    vm->VCenter.VIPort = static_cast<uint32_t>(c.VIport);
    vm->VCenter.Protocol = OrEmpty(c.Protocol);
    vm->VCenter.IgnoreCertificate = static_cast<uint32_t>(c.ignoreCertificate);
    const VM_Info_JobScript& m = n->m_VMInfo;
    vm->VM.VmName = OrEmpty(m.vmName);
    vm->VM.VmUUID = OrEmpty(m.vmUUID);
    vm->VM.VmHost = OrEmpty(m.vmHost);
    vm->VM.VmVMX = OrEmpty(m.vmVMX);
    vm->VM.VmESXHost = OrEmpty(m.vmESXHost);
    vm->VM.VmInstUUID = OrEmpty(m.vmInstUUID);
    vm->VM.VmGuestOS = OrEmpty(m.vmGuestOS);
    vm->VM.VmIp = OrEmpty(m.vmIP);
    vm->VM.PowerState = static_cast<uint32_t>(m.powerState);
    vm->GuestOS.VMUserName = OrEmpty(n->m_GuestHostCredentials.VMUsername);
    vm->GuestOS.OSTypeString = L"Windows";
    vm->GuestOS.OSTypeValue = 0;
}

int UpdateBackupInfoJobCrashedStatus(BackupInfoRecord* history, const _QXJOBSCRIPT* job) {
    if (!history || !job || !HasHistory(job->usJobType)) return -1;
    history->BackupStatus.Status = L"Crashed";
    history->BackupDetail.BackupType = BackupKindText(job->usJobMethod);
    const DWORD restPoint = job->usRestPoint ? job->usRestPoint : 0xFFFFFFFFu;
    if (job->usJobType == kJobTypeBackup) {
        QxUpdateHistoryBackup(history, restPoint, 1, nullptr);
        return 0;
    }
    const wchar_t* node = FirstNodeName(job);
    QxUpdateHistoryBackup(history, restPoint, 1, node);
    if (job->usJobType == kJobTypeVmBackup) {
        VMInfoRecord vm;
        vm.SessionUniqueID = history->BackupDetail.SessGuid;
        FillVMInfoFromNode(job, &vm);
        DWORD number = 0;
        if (QxGetLastHistoryBackupNo(&number, nullptr) == 0) QxUpdateHistoryVMInfo(&vm, number, restPoint, 1, node);
    }
    return 0;
}

}  // namespace coreapi
