// Whether a SQL Server or Exchange log purge is due, with the interval's
// bookkeeping in two registry strings per application (and per machine).
//
// The expected-time value holds the FILETIME, as signed decimal text, at which
// the current interval began; the success value holds the expected-time text
// of the last purge that succeeded (written by the component that purges).
#include "CoreFuncsMain.h"
#include "Helpers.h"
#include "ModuleLog.h"
#include "Records/BackupHistory.h"
#include "Records/HistoryFiles.h"
#include "Registry.h"
#include "SysFacts.h"
#include "Text.h"

namespace {

// An interval counts as elapsed when less than this much of it remains.
constexpr uint64_t kPurgeTolerance = 1705032704ull;

// REG_SZ whose size counts the characters without the terminating zero.
LSTATUS SetStringNoTerminator(CRegistry& reg, const wchar_t* name, const std::wstring& text) {
    const std::string bytes = plat::ToUtf16LeBytes(text);
    return reg.SetValue(name, REG_SZ, reinterpret_cast<const BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size()));
}

}  // namespace

DWORD QxBackupHistory::CheckLogTimeArrived(const FILETIME& now, DWORD days, const std::wstring& keyPath,
                                           const wchar_t* expectedValueName, const wchar_t* successValueName) {
    static const wchar_t* const fn = L"QxBackupHistory::CheckLogTimeArrived";
    const int64_t current = static_cast<int64_t>(plat::FileTimeToU64(now));
    const std::wstring currentText = plat::Format(L"%I64d", current);
    SYSTEMTIME st{};
    FileTimeToSystemTime(&now, &st);
    m_log.Log(kLogVerbose, 0, L"%s: current time is %d-%d-%d %d:%d:%d", fn, st.wYear, st.wMonth, st.wDay, st.wHour,
              st.wMinute, st.wSecond);
    // Saturated, so that an absurd number of days never wraps to a short interval.
    const uint64_t interval = days > UINT64_MAX / records::kFileTimeTicksPerDay
                                  ? UINT64_MAX
                                  : static_cast<uint64_t>(days) * records::kFileTimeTicksPerDay;
    m_log.Log(kLogVerbose, 0, L"%s: interval is %I64u", fn, interval);

    CRegistry reg;
    LSTATUS rc = reg.Open(HKEY_LOCAL_MACHINE, keyPath, KEY_ALL_ACCESS);
    if (rc == ERROR_FILE_NOT_FOUND) {
        rc = reg.Create(HKEY_LOCAL_MACHINE, keyPath, KEY_READ | KEY_WRITE);
        if (rc) {
            m_log.Log(kLogError, static_cast<DWORD>(rc), L"%s: Fail to Create ZQ Registry Key[%s]", fn,
                      keyPath.c_str());
            SetLastError(static_cast<DWORD>(rc));
            return 0;
        }
    } else if (rc) {
        m_log.Log(kLogError, static_cast<DWORD>(rc), L"%s: Fail to open ZQ Registry Key[%s]", fn, keyPath.c_str());
        SetLastError(static_cast<DWORD>(rc));
        return 0;
    }

    if (days == 0) {
        reg.DeleteValue(expectedValueName);
        reg.DeleteValue(successValueName);
        reg.Close();
        return 0;
    }

    std::wstring expectedText;
    if (reg.QueryString(expectedValueName, expectedText) != ERROR_SUCCESS) {
        m_log.Log(kLogWarning, 0, L"%s: It is first time to Set days[%d] of purge sql log", fn, static_cast<int>(days));
        rc = SetStringNoTerminator(reg, expectedValueName, currentText);
        if (rc)
            m_log.Log(kLogError, static_cast<DWORD>(rc), L"%s: Fail to set time[%s] for purge sql log", fn,
                      currentText.c_str());
        rc = SetStringNoTerminator(reg, successValueName, L"0");
        if (rc) m_log.Log(kLogError, static_cast<DWORD>(rc), L"%s: Fail to set time[0] for purge success sql log", fn);
        reg.Close();
        return 1;
    }

    std::wstring successText;
    if (reg.QueryString(successValueName, successText) != ERROR_SUCCESS) {
        m_log.Log(kLogWarning, 0, L"%s: Fail to get purge success time. This is the first backup after upgrade.", fn);
        successText = expectedText;
        rc = SetStringNoTerminator(reg, successValueName, successText);
        if (rc)
            m_log.Log(kLogError, static_cast<DWORD>(rc), L"%s: Fail to Set purge success time[%s] to Key[%s]", fn,
                      successText.c_str(), keyPath.c_str());
    }

    const int64_t expected = WStrToInt64(expectedText);
    SYSTEMTIME rt{};
    const FILETIME expectedFt = plat::U64ToFileTime(static_cast<uint64_t>(expected));
    FileTimeToSystemTime(&expectedFt, &rt);
    m_log.Log(kLogVerbose, 0, L"%s: Record time in registry is %d-%d-%d %d:%d:%d", fn, rt.wYear, rt.wMonth, rt.wDay,
              rt.wHour, rt.wMinute, rt.wSecond);
    // An expected time after the current one gives a huge difference: due.
    const uint64_t elapsed = static_cast<uint64_t>(current) - static_cast<uint64_t>(expected);
    m_log.Log(kLogVerbose, 0, L"%s: eclapse time is %I64u", fn, elapsed);

    if (elapsed >= interval - kPurgeTolerance) {
        rc = SetStringNoTerminator(reg, expectedValueName, currentText);
        if (rc)
            m_log.Log(kLogError, static_cast<DWORD>(rc), L"%s: Fail to Set current time[%s] to Key[%s]", fn,
                      currentText.c_str(), keyPath.c_str());
        reg.Close();
        m_log.Log(kLogWarning, 0, L"%s: Time is arrived", fn);
        return 1;
    }
    if (expectedText != successText) {
        reg.Close();
        m_log.Log(kLogWarning, 0, L"%s: Last expected purge log operation did not run.", fn);
        m_log.Log(kLogWarning, 0, L"%s:\tLast purge success time is %s", fn, successText.c_str());
        return 1;
    }
    reg.Close();
    m_log.Log(kLogInfo, 0, L"%s: time is not arrived", fn);
    return 0;
}

namespace {

DWORD CheckNeedToPurge(const wchar_t* fn, const FILETIME* now, DWORD days, DWORD sqlServer,
                       const wchar_t* vmInstanceUuid) {
    CModuleLog log(L"CoreFuncs", nullptr, TRUE);
    if (!now) {
        log.Log(kLogError, ERROR_INVALID_PARAMETER, L"%s: Input time is null", fn);
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::wstring key = kProductRegKey;
    if (vmInstanceUuid && *vmInstanceUuid) {
        // The UUID names one key below the product key and nothing else.
        const std::wstring uuid = vmInstanceUuid;
        if (uuid.find(L'\\') != std::wstring::npos || uuid == L"." || uuid == L"..") {
            log.Log(kLogError, ERROR_INVALID_PARAMETER, L"%s: Invalid VM instance UUID[%s]", fn, vmInstanceUuid);
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        key += L"\\vSphereVMInstUUID\\" + uuid;
    }
    log.Log(kLogWarning, 0, L"%s: Begin to check whether it needs to purge %s log", fn,
            sqlServer ? L"SQL" : L"Exchange");
    QxBackupHistory history;
    const DWORD due =
        sqlServer
            ? history.CheckLogTimeArrived(*now, days, key, L"PurgeSqlLogDays", L"PurgeSqlLogSuccessDate")
            : history.CheckLogTimeArrived(*now, days, key, L"PurgeExchangeLogDays", L"PurgeExchangeLogSuccessDate");
    log.Log(kLogWarning, 0, L"%s: End check", fn);
    return due;
}

}  // namespace

extern "C" DWORD QxCheckNeedToPurgeLog(const FILETIME* now, DWORD days, DWORD sqlServer) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, 0, [&]() {
        return CheckNeedToPurge(L"QxCheckNeedToPurgeLog", now, days, sqlServer, nullptr);
    });
}

extern "C" DWORD QxCheckNeedToPurgeLogPerMachine(const FILETIME* now, DWORD days, DWORD sqlServer,
                                                 const wchar_t* vmInstanceUuid) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, 0, [&]() {
        return CheckNeedToPurge(L"QxCheckNeedToPurgeLogPerMachine", now, days, sqlServer, vmInstanceUuid);
    });
}
