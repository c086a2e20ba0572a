// CNoxProductManager: the plug-in's product manager. For one request it sets
// the current product of the update core library, builds the commands the
// request asks for (the plug-in's check and the core library's download), runs
// them one after the other and hands the resulting list to the caller. For
// the scheduler it decides from the "Schedule" settings, the clock and the
// last successful scheduled run whether a check is due.
//
// One request at a time per process; the schedule operations run on the
// scheduler's thread only.
#pragma once

#include <ctime>
#include <vector>

#include "PatchPlugin.h"

#pragma GCC visibility push(default)

class CNoxProductManager : public IProductManagerInterface {
public:
    CNoxProductManager();
    // Not copyable: it owns its current list, request and commands, which a
    // copy would destroy a second time. The system copies no product manager.
    CNoxProductManager(const CNoxProductManager&) = delete;
    CNoxProductManager& operator=(const CNoxProductManager&) = delete;
    ~CNoxProductManager() override;

    int Initialise() override;
    int CreateCommands() override;
    CProductList* ExecuteCommand(ICommandBase* command, CProductList* list, int& ok) override;
    void CreateComponentManager() override;
    CProductList* GetProductList() override;
    CProductList* Execute(stRequest* request, int& ok) override;
    int SetCommandBaseProductContext() override;
    int FreeProductList(CProductList* list) override;
    int CanRequestBeCreatedFromScheduler(time_t& referenceTime, CProductList* list) override;
    int StoreCurrentSuccessScheduleTime(tm* when) override;

    // The scheduler's commands: a check when "AutoCheckUpdate" is set, and a
    // download when "AutoDownload" is too.
    int CreateCommandsIfAutoCheckupdateEnabled();
    int CreateCommandsFromKROSettingsIniFile();
    // Does nothing.
    int ParseKROSettingsIniFile();
    int DeleteCommandObjects();
    // The requested packages of the list, per requested release; null with
    // ok 0 when memory fails.
    CProductList* PrepareProductListFromstRequest(CProductList* list, stRequest* request, int& ok);
    // Copies of the list's products that the request names by release; the
    // list itself is untouched.
    CProductList* FilterProductListAsPerTheRelease(CProductList* list, stRequest* request);
    // 1 when PMProductCodes.xml lists the product's release.
    static int IsProductSupported(CProduct* product);

    // 1 with the last successful scheduled run, 0 when none is stored.
    int ReadLastScheduleSuccessTimeFromRegistry(time_t& when);
    // 1 when dayOfWeek (0 Sunday) is a scheduled day; daily becomes 1 when
    // every day is.
    int CheckIfConfiguredWeekDayIsSameAsSystemsWeekDay(int dayOfWeek, int& daily);
    // 1 when the last successful scheduled run lies more than period seconds back.
    int CheckIfLastScheduleWasMissed(double period);
    // One product per release of the plug-in's product in PMProductCodes.xml.
    void GetSchedulableProdcutsList(CProductList* list);

protected:
    CProductList* m_pCurrentList = nullptr;
    stRequest* m_pCurrentRequest = nullptr;
    std::vector<ICommandBase*> m_vecCommands;
    wchar_t m_szSettingsPath[260] = {};
    int m_iNotifyBeforeDownload = 0;  // nothing in the system sets it
    int m_iFirstCall = 1;

    // Runs the commands one after the other on the current list for the
    // current request and hands the result over (the caller owns it).
    CProductList* RunCommands(int& ok);

private:
    // Destroys the current list and the commands: no list, ok 0.
    CProductList* Fail(int& ok);
    // Destroys the commands and hands the current list over.
    CProductList* HandOver();
    // The current product's available updates that the request names, read
    // from the information file the check wrote; null on failure.
    CProductList* ReadRequestedPackages(stRequest& request);
    // Asks the user before a download: 1 go on, 0 postponed.
    int NotifyBeforeDownload();
};

#pragma GCC visibility pop
