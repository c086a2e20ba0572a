// When the scheduler's automatic check is due, from the "Schedule" section of
// PMSettings.INI, the clock, the time the plug-in last allowed a request and
// the stored time of the last successful scheduled run.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Ini.h"
#include "NoxProductManager.h"
#include "PatchLog.h"
#include "PatchSettings.h"
#include "PluginBuild.h"
#include "PluginFiles.h"
#include "Registry.h"
#include "ScheduleSeam.h"
#include "XmlHelpers.h"

namespace plugin {

namespace {

constexpr const wchar_t* kScheduleKey = L"SOFTWARE\\ZQ\\ZQ Lumeno Corvane\\Update Manager";
constexpr const wchar_t* kManagedScheduleKey = L"SOFTWARE\\ZQ\\ZQ Lumeno Corvane\\NoxPatch\\Update Manager";
constexpr const wchar_t* kLastSuccessValue = L"LastScheduleSuccessTime_Vantor";

// The gap and the two periods are in seconds, while the window is in minutes: 660 is 11 minutes,
// 86400 one day and 604800 seven days.
constexpr double kWindowGapSeconds = 660;
constexpr int kWindowMinutes = 9;
constexpr double kDailyPeriod = 86400;
constexpr double kWeeklyPeriod = 604800;

ScheduleSeam g_realSeam;
// Not null at any time: it starts at the real seam, and SetScheduleSeam turns null back into it,
// so Schedule() can dereference it unchecked.
ScheduleSeam* g_seam = &g_realSeam;

// Shared by every product manager of the plug-in; the scheduler thread alone uses them.
time_t g_lastRequestTime = 0;
time_t g_now = 0;

// Reading and writing both take their key from here, so a stored time is found again as long as
// the answer of IsManagedByVantor stays the same.
const wchar_t* ScheduleKey() { return IsManagedByVantor() ? kManagedScheduleKey : kScheduleKey; }

}  // namespace

time_t ScheduleSeam::Now() { return std::time(nullptr); }

// localtime_r fills the caller's tm, whereas localtime would hand out a buffer shared by the whole
// process.
void ScheduleSeam::ToLocalTime(time_t when, tm* out) { (void)localtime_r(&when, out); }

time_t ScheduleSeam::FromLocalTime(tm* when) { return std::mktime(when); }

// Writes *when only on kDone, so on the other two answers the caller's value stays as it was. The
// key is opened for reading and is not created here.
int ScheduleSeam::ReadLastSuccess(time_t* when) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, ScheduleKey(), 0, KEY_READ, &key) != ERROR_SUCCESS) return kNoKey;
    WriteDebugMessages(4, L"Registry key open success");
    int64_t value = 0;
    DWORD type = 0;
    DWORD size = sizeof value;
    const LSTATUS read =
        RegQueryValueExW(key, kLastSuccessValue, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    (void)RegCloseKey(key);
    if (read != ERROR_SUCCESS) return kNoValue;
    *when = static_cast<time_t>(value);
    return kDone;
}

// Creates the key when it is missing, so a first run can store its time. kNoKey means that this
// step failed, kNoValue that the key was there but the value could not be set.
int ScheduleSeam::WriteLastSuccess(time_t when) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, ScheduleKey(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr,
                        &key, nullptr) != ERROR_SUCCESS)
        return kNoKey;
    // A REG_QWORD holds eight bytes, so the time goes through an int64_t instead of relying on the
    // width of time_t.
    const int64_t value = when;
    const LSTATUS set =
        RegSetValueExW(key, kLastSuccessValue, 0, REG_QWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    (void)RegCloseKey(key);
    return set == ERROR_SUCCESS ? kDone : kNoValue;
}

ScheduleSeam& Schedule() { return *g_seam; }

void SetScheduleSeam(ScheduleSeam* seam) { g_seam = seam ? seam : &g_realSeam; }

// Resets only the two shared times. A product manager that has had its first call keeps
// m_iFirstCall at 0 and does not take a reference time again.
void ResetScheduleTimes() { g_lastRequestTime = g_now = 0; }

}  // namespace plugin

using plugin::Schedule;
using plugin::ScheduleSeam;

// There are two ways to a 1: the clock is near the configured hour on a scheduled day, or the last
// success lies more than a whole period back. DisableActiveUpdate overrules both. The list is
// filled only just before a 1 is returned.
int CNoxProductManager::CanRequestBeCreatedFromScheduler(time_t& referenceTime, CProductList* list) {
    try {
        WriteDebugMessages(4, L"Checking whether its schedule time is up or not.");
        if (plugin::ScheduleSetting(m_szSettingsPath, L"DisableActiveUpdate", 0) != 0) {
            WriteDebugMessages(3, L"Active update is disabled.");
            return 0;
        }
        const int autoCheck = plugin::ScheduleSetting(m_szSettingsPath, L"AutoCheckUpdate", 0);
        time_t lastSuccess = 0;
        // With no stored time, or a stored 0, the current time becomes the starting point, so the
        // missed-run rule counts from now. This comes before the AutoCheckUpdate test and so
        // happens with automatic checks off too.
        if (!ReadLastScheduleSuccessTimeFromRegistry(lastSuccess) || lastSuccess == 0)
            (void)StoreCurrentSuccessScheduleTime(nullptr);

        plugin::g_now = Schedule().Now();
        // The first call on each product manager sets the shared request time to the caller's
        // reference time, replacing what an earlier manager left there. Later calls on the same
        // object ignore the reference time.
        if (m_iFirstCall) {
            plugin::g_lastRequestTime = referenceTime;
            m_iFirstCall = 0;
        }
        const double elapsed = std::difftime(plugin::g_now, plugin::g_lastRequestTime);
        if (autoCheck == 0) return 0;
        WriteDebugMessages(4, L"elapsedTime in seconds = %g", elapsed);
        WriteDebugMessages(4, L"Scheduler is configured to Auto checkupdate");

        tm local{};
        Schedule().ToLocalTime(plugin::g_now, &local);
        int daily = 0;
        // This call also sets daily, which the choice of period further down needs, so it has to
        // run even when the time of day cannot match.
        if (CheckIfConfiguredWeekDayIsSameAsSystemsWeekDay(local.tm_wday, daily)) {
            WriteDebugMessages(4, L"Configured WeekDay Is Same As Systems WeekDay");
            const int64_t hour = plugin::ScheduleSetting(m_szSettingsPath, L"Hour", -1);
            // Minutes between now and the full hour, in either direction: with Hour 2 at 02:07 it
            // is |120 - 127| = 7, inside the window of 9. A missing Hour gives -1 and so a
            // distance of at least 60, which leaves only the missed-run rule. The 64-bit type
            // keeps a large Hour from overflowing when multiplied.
            const int64_t distance = std::llabs(hour * 60 - (local.tm_hour * 60 + local.tm_min));
            if (distance <= plugin::kWindowMinutes && elapsed > plugin::kWindowGapSeconds) {
                WriteDebugMessages(4,
                                   L"DEBUG: Auto Download and Install iAbsoluteDiffInMinutes[%d] elapsedTime in "
                                   L"mins [%g]",
                                   static_cast<int>(distance), elapsed / 60);
                // Restarts the gap: a further request through the window needs more than 660
                // seconds from here. The stored success time is not touched, since the run has not
                // taken place yet.
                plugin::g_lastRequestTime = Schedule().Now();
                WriteDebugMessages(3, L"Scheduler request can be created now.");
                WriteDebugMessages(4, L"Creating product list for schedulable job");
                GetSchedulableProdcutsList(list);
                return 1;
            }
        }
        // Reached on an unscheduled day, and also on a scheduled one outside the window or within
        // the gap. A single configured weekday leaves daily at 0 and so gets the seven-day period.
        const double period = daily ? plugin::kDailyPeriod : plugin::kWeeklyPeriod;
        WriteDebugMessages(4, L"DownloadFrequency = %Lf", static_cast<long double>(period));
        if (!CheckIfLastScheduleWasMissed(period)) {
            WriteDebugMessages(4, L"It is not schedule time.");
            return 0;
        }
        WriteDebugMessages(3, L"Scheduler request can be created now as last schedule was missed.");
        plugin::g_lastRequestTime = Schedule().Now();
        WriteDebugMessages(4, L"Creating product list for schedulable job");
        GetSchedulableProdcutsList(list);
        return 1;
    } catch (...) {
        // An exception does not reach the scheduler; it counts as "not now".
        return 0;
    }
}

int CNoxProductManager::StoreCurrentSuccessScheduleTime(tm* when) {
    try {
        // mktime normalises the tm it is given, so the conversion works on a copy and the caller's
        // stays unchanged.
        tm copy{};
        if (when) copy = *when;
        const time_t value = when ? Schedule().FromLocalTime(&copy) : Schedule().Now();
        switch (Schedule().WriteLastSuccess(value)) {
            case ScheduleSeam::kDone:
                WriteDebugMessages(4, L"Successfully set the current Schedule success time in registry");
                return 1;
            case ScheduleSeam::kNoKey:
                WriteDebugMessages(2, L"Could not create the registry key.");
                return 0;
            default:
                WriteDebugMessages(2, L"FAILED: Could not set the last Schedule success time in registry");
                return 0;
        }
    } catch (...) {
        return 0;
    }
}

int CNoxProductManager::ReadLastScheduleSuccessTimeFromRegistry(time_t& when) {
    WriteDebugMessages(4, L"Reading last success schedule time");
    if (Schedule().ReadLastSuccess(&when) != ScheduleSeam::kDone) return 0;
    WriteDebugMessages(4, L"RegQueryValueEx success");
    return 1;
}

int CNoxProductManager::CheckIfConfiguredWeekDayIsSameAsSystemsWeekDay(int dayOfWeek, int& daily) {
    WriteDebugMessages(4, L"CheckIfConfiguredWeekDayIsSameAsSystemsWeekDay");
    // Only the low 16 bits of the setting count: 65536 is every day.
    const unsigned weekDay = static_cast<unsigned>(plugin::ScheduleSetting(m_szSettingsPath, L"WeekDay", 0)) & 0xFFFFu;
    if (weekDay == 0) {
        daily = 1;
        WriteDebugMessages(4, L"EveryDay is set, returning true");
        return 1;
    }
    // The setting counts from 1 for Sunday while tm_wday counts from 0, so 2 matches Monday (1 +
    // 1). Values above 7 match no day. daily is not written here; the caller must have set it to
    // 0.
    if (weekDay == static_cast<unsigned>(dayOfWeek + 1)) {
        WriteDebugMessages(4, L"Week day matches with the system's day");
        return 1;
    }
    return 0;
}

int CNoxProductManager::CheckIfLastScheduleWasMissed(double period) {
    WriteDebugMessages(4, L"Checking if last schedule was missed ...");
    time_t lastSuccess = 0;
    // Without a readable time nothing counts as missed, so a registry failure does not start a
    // check.
    if (!ReadLastScheduleSuccessTimeFromRegistry(lastSuccess)) return 0;
    // A stored 0 is no real time: this call measures from the last request instead, and the
    // current time is stored for later calls.
    if (lastSuccess == 0) {
        lastSuccess = plugin::g_lastRequestTime;
        (void)StoreCurrentSuccessScheduleTime(nullptr);
    }
    const double elapsed = std::difftime(Schedule().Now(), lastSuccess);
    WriteDebugMessages(4, L"Elapsed time since last schedule success: %Lf", static_cast<long double>(elapsed));
    // Strictly more: with the daily period, exactly 86400 seconds is not yet missed, 86401 is.
    return elapsed > period ? 1 : 0;
}

void CNoxProductManager::GetSchedulableProdcutsList(CProductList* list) {
    if (!list) return;
    XmlRef<IXMLDOMNode> product;
    XmlRef<IXMLDOMDocument> codes;
    if (!plugin::FindBuildProduct(&codes, &product)) return;
    std::wstring name;
    if (!XmlGetAttributeString(product.get(), L"Name", &name)) return;
    // A name over 49 characters is blanked, not cut, and its releases are still listed.
    if (name.size() > 49) name.clear();
    const int releases = XmlGetChildElementCount(product.get());
    for (int i = 0; i < releases; ++i) {
        XmlRef<IXMLDOMElement> release(XmlGetChildElementAt(product.get(), i));
        if (!release) continue;
        auto* entry = new CProduct();
        entry->SetAttribute(L"Name", name.c_str());
        std::wstring versions[3];
        const wchar_t* const keys[3] = {L"MajorVersion", L"MinorVersion", L"ServicePack"};
        for (int k = 0; k < 3; ++k) {
            // A version part that is missing or longer than 9 characters becomes empty; the
            // release keeps its entry.
            if (!XmlGetAttributeString(release.get(), keys[k], &versions[k]) || versions[k].size() > 9)
                versions[k].clear();
            entry->SetAttribute(keys[k], versions[k].c_str());
        }
        // Built after the version parts are checked, so the ID is made from the same texts as the
        // attributes above.
        entry->SetAttribute(
            L"ProductID", MakeProductID(plugin::ThisBuild().productId, versions[0], versions[1], versions[2]).c_str());
        (void)list->AddProduct(entry);
    }
}
