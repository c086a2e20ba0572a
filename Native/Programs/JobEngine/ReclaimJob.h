// The reclaim scan job: the engine starts the job program with
//   "/Dest2Rec" <destination> "/Temp2Rec" <temporary folder> "/DestUsr" <user>
// (the destination password, when there is one, arrives on standard input)
// to build the hole files of the destination's sessions through the storage
// library's reclaim objects.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "StoreBinding.h"
#include "WinTypes.h"

namespace jobengine {

struct ReclaimReport {
    std::wstring sessionFolder;
    bool scanned = false;  // the session needed a scan
    bool complete = false;
    uint64_t holes = 0;
    uint64_t holeSectors = 0;
    double seconds = 0;
};

// The session folders of a destination (<destination>\VStore\S%010u), ascending.
std::vector<std::wstring> SessionFolders(const std::wstring& destination);

// Scans every session of the destination that needs it. progress (may be
// null) gets the fraction of the current scan. 0 when every scan that was
// needed reached its end; else the first failure's code (ERROR_GEN_FAILURE
// when the library gave none), with *error telling which session failed.
DWORD RunReclaim(PFN_CreateReclaimObject create, const std::wstring& destination, const std::wstring& workFolder,
                 const std::function<void(double)>& progress, std::vector<ReclaimReport>* reports, std::string* error);

}  // namespace jobengine
