// The scheduled export settings (ShExport.h).
#include "HostFacts/ShExport.h"

#include <cwchar>
#include <memory>
#include <new>
#include <string>

#include "CoreFuncsMain.h"
#include "Errors.h"
#include "HostServices/ProductSettings.h"
#include "Ini.h"
#include "KernelObjects.h"
#include "Text.h"

namespace {

constexpr const wchar_t* kBackupNum = L"BackupNum";
constexpr const wchar_t* kIsEnable = L"IsEnable";

class QxExportMgr : public IQxExportMgr {
public:
    explicit QxExportMgr(CModuleLog* log) : m_log(log) {}
    ~QxExportMgr() override = default;
    QxExportMgr(const QxExportMgr&) = delete;
    QxExportMgr& operator=(const QxExportMgr&) = delete;

    DWORD Init();
    void Release() override { delete this; }
    DWORD AddSuccedBackupNum() override;
    DWORD EnableShExp(DWORD enable) override;
    DWORD CheckBackupNumMeet(uint64_t number) override;

private:
    template <class... A>
    void Log(DWORD level, DWORD code, const wchar_t* format, A... args) {
        if (m_log) m_log->Log(level, code, format, args...);
    }
    DWORD GetExpCfgFile();
    void Lock();
    void Unlock();
    std::wstring ReadCount() { return plat::GetPrivateProfileString(kShExpSection, kBackupNum, L"", m_file); }

    CModuleLog* m_log;  // borrowed; may be null
    std::wstring m_file;
    std::unique_ptr<plat::NamedMutex> m_mutex;
    DWORD m_wait = 0xFFFFFFFFu;  // the last wait's result
};

DWORD QxExportMgr::GetExpCfgFile() {
    std::wstring install;
    const DWORD rc = GetInstallPathString(install);
    if (rc) {
        Log(kLogError, rc, L"%s: Cannot get Nox install path", L"QxExportMgr::GetExpCfgFile");
        return rc;
    }
    StripTrailingSlash(install);
    m_file = install + L"\\Configuration\\" + kShExpFileName;
    return ERROR_SUCCESS;
}

DWORD QxExportMgr::Init() {
    const wchar_t* fn = L"QxExportMgr::Init";
    DWORD rc = GetExpCfgFile();
    if (rc) {
        Log(kLogError, rc, L"%s: Fail to get shedule export configure file", fn);
        return rc;
    }
    rc = plat::NamedMutex::Create(kShExpMutexName, false, &m_mutex);
    if (rc) {
        Log(kLogError, rc, L"%s: Fail to create lock handle", fn);
        return rc;
    }
    return ERROR_SUCCESS;
}

// A lock that cannot be had does not stop the operation: the settings are
// still worth changing. Both a normal and an abandoned wait leave this thread
// owning the mutex, so both are released again.
void QxExportMgr::Lock() {
    const wchar_t* fn = L"QxExportMgr::Lock";
    if (!m_mutex) {
        m_wait = WAIT_FAILED;
        Log(kLogError, ERROR_INVALID_HANDLE, L"%s: The mutex is not created", fn);
        return;
    }
    m_wait = m_mutex->Wait(kShExpLockWaitMs);
    if (m_wait == WAIT_FAILED) Log(kLogError, GetLastError(), L"%s: Cannot wait [%x]", fn, m_wait);
}

void QxExportMgr::Unlock() {
    if (m_mutex && (m_wait == WAIT_OBJECT_0 || m_wait == WAIT_ABANDONED)) m_mutex->Release();
    m_wait = 0xFFFFFFFFu;
}

DWORD QxExportMgr::AddSuccedBackupNum() {
    const wchar_t* fn = L"QxExportMgr::AddSuccedBackupNum";
    Lock();
    const std::wstring current = ReadCount();
    int64_t count = 1;
    if (!current.empty()) {
        count = std::wcstoll(current.c_str(), nullptr, 10) + 1;
    } else {
        Log(kLogInfo, 0, L"%s: No backup number is set in [%s]", fn, m_file.c_str());
    }
    const std::wstring text = plat::Format(L"%I64d", count);
    const DWORD rc = plat::WritePrivateProfileString(kShExpSection, kBackupNum, text, m_file);
    if (rc) Log(kLogError, rc, L"%s: Fail to set backup number[%s] in [%s]", fn, text.c_str(), m_file.c_str());
    Unlock();
    return rc;
}

DWORD QxExportMgr::EnableShExp(DWORD enable) {
    const wchar_t* fn = L"QxExportMgr::EnableShExp";
    Lock();
    DWORD rc = plat::WritePrivateProfileString(kShExpSection, kIsEnable, enable ? L"1" : L"0", m_file);
    if (rc) {
        Log(kLogError, rc, L"%s: Fail to save enble flag in [%s]", fn, m_file.c_str());
    } else if (!enable) {
        rc = plat::WritePrivateProfileString(kShExpSection, kBackupNum, L"0", m_file);
        if (rc) Log(kLogError, rc, L"%s: Fail to reset backup num in [%s]", fn, m_file.c_str());
    }
    Unlock();
    return rc;
}

DWORD QxExportMgr::CheckBackupNumMeet(uint64_t number) {
    const wchar_t* fn = L"QxExportMgr::CheckBackupNumMeet";
    if (number == 0) {
        Log(kLogError, ERROR_INVALID_PARAMETER, L"%s: Input number is 0", fn);
        SetLastError(ERROR_INVALID_PARAMETER);
        return ERROR_INVALID_PARAMETER;
    }
    Lock();
    const std::wstring current = ReadCount();
    if (current.empty()) {
        Log(kLogInfo, 0, L"%s: No backup number is set in [%s]", fn, m_file.c_str());
        Unlock();
        SetLastError(ERROR_NOT_FOUND);
        return 0;
    }
    const int64_t count = std::wcstoll(current.c_str(), nullptr, 10);
    Log(kLogVerbose, 0, L"%s: The backup number in[%s] is %I64d", fn, m_file.c_str(), count);
    // A negative count (a damaged file) has not reached anything.
    if (count < 0 || static_cast<uint64_t>(count) < number) {
        Unlock();
        SetLastError(ERROR_SUCCESS);
        return 0;
    }
    const int64_t left = count - static_cast<int64_t>(number);
    const DWORD rc = plat::WritePrivateProfileString(kShExpSection, kBackupNum, plat::Format(L"%I64d", left), m_file);
    if (rc) Log(kLogError, rc, L"%s: Fail to save updated backup number[%I64d] to [%s]", fn, left, m_file.c_str());
    Unlock();
    SetLastError(rc);
    return 1;
}

}  // namespace

extern "C" DWORD CreateIQxExportMgr(CModuleLog* log, IQxExportMgr** out) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        const wchar_t* fn = L"CreateIQxExportMgr";
        if (!out) return ERROR_INVALID_PARAMETER;
        *out = nullptr;
        auto* mgr = new (std::nothrow) QxExportMgr(log);
        if (!mgr) {
            if (log)
                log->Log(kLogError, ERROR_NOT_ENOUGH_MEMORY, L"%s: There is not enough memory for QxExportMgr", fn);
            return ERROR_NOT_ENOUGH_MEMORY;
        }
        const DWORD rc = mgr->Init();
        if (rc) {
            if (log) log->Log(kLogError, rc, L"%s: Fail to init QxExportMgr", fn);
            mgr->Release();
            return rc;
        }
        *out = mgr;
        return ERROR_SUCCESS;
    });
}
