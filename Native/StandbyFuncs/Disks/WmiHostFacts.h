// Host facts through the management instrumentation: the exports of
// StandbyFuncsHost.h and the guest checks the guest tools set-up asks.
#pragma once

#include <string>
#include <vector>

#include "WmiLayer.h"

// A locator and a service of "root\cimv2", for the length of one call.
class WmiHostContext {
public:
    WmiHostContext();
    ~WmiHostContext();
    WmiHostContext(const WmiHostContext&) = delete;
    WmiHostContext& operator=(const WmiHostContext&) = delete;
    const WmiLayer::WmiService& Service() const { return *service_; }

private:
    std::unique_ptr<WmiLayer::WmiLocator> locator_;
    std::unique_ptr<WmiLayer::WmiService> service_;
};

// A service named "vmicheartbeat" exists (the machine is a hypervisor guest).
bool IsHeartbeatServicePresent(const WmiHostContext& context);
// The base board's maker is "Microsoft Corporation" (compared without case).
bool IsMicrosoftBaseBoard(const WmiHostContext& context);
// The root paths ("D:\") of the CD-ROM drives that hold a medium, in
// enumeration order; a drive without a drive text is left out.
std::vector<std::wstring> GetReadyCdromDrives(const WmiHostContext& context);
