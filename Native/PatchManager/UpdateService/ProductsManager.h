// The host of the product update plug-ins: reads the known products
// (PMProductCodes.xml), loads the plug-ins beside the program, installs the
// job-status call-back, runs each request on a request thread of its own
// through the plug-ins of the requested products and hands the responses one
// by one to the app-manager thread; asks the plug-ins whether a scheduled
// check is due.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "WinTypes.h"

class IProductManagerInterface;

class CProductsManager {
public:
    CProductsManager() = default;
    CProductsManager(const CProductsManager&) = delete;
    CProductsManager& operator=(const CProductsManager&) = delete;
    // Waits for a request thread still running and releases the scheduler's
    // product managers; keeps the plug-ins loaded.
    virtual ~CProductsManager();

    // 1 when the plug-ins are ready (repeated only until it succeeds).
    int InitialisePlugins();
    // Takes the request text over as the current request, with the pipe
    // connection it came on (0: none, the scheduler's): 1, or 0 when its type
    // is unreadable or it does not load. Its responses and job statuses go to
    // that connection alone.
    int SetRequest(const std::wstring& text, intptr_t connection = 0);
    // 1 when the request thread of the current request was started.
    int StartRequestThread();
    // Waits for the request thread (when one ran) to end.
    void JoinRequestThread();
    // 1 when a scheduled check is due; text is then its request.
    int CanCreateSchedulerRequest(time_t startTime, std::wstring* text);

    // The product ids of the loaded plug-ins, in order.
    std::wstring PluginIds() const;
    // The id the known products give a name, or empty.
    std::wstring SupportedId(const std::wstring& name) const;

private:
    using MakeManager = IProductManagerInterface* (*)();

    int FillSupportedProductsMap();
    int LoadPlugins();
    void RunRequest(const std::wstring& text, intptr_t connection);

    std::mutex initLock_;  // one load of the plug-ins, by whichever thread asks first
    int initialised_ = 0;
    std::map<std::wstring, void*> plugins_;  // product id -> module
    std::map<std::wstring, IProductManagerInterface*> schedulerManagers_;
    std::map<std::wstring, std::wstring> supported_;  // product name -> product id
    std::wstring request_;
    intptr_t connection_ = 0;
    std::thread thread_;
    mutable std::mutex lock_;  // the maps: the request thread and the timer thread read them
};

// The internal-error status of a failed product: kept as the alert text,
// dumped, and posted as a job status for the running request's connection
// (State().jobConnection), so that its client learns at once that the
// request failed; a scheduled job's goes to nobody.
void SendProcessStatusToUI();
// The last alert text (4095 characters at most).
std::wstring AlertText();
