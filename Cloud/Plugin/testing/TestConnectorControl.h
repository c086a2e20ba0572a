// The test plug-in's control: what a test sets and reads while CloudGate
// drives the plug-in (libTestConnector.so, never installed). Tests link the
// library and place it where the host loads a vendor's plug-in from (a link
// named like the vendor's library in the cloud home folder); the process then
// holds one copy, so the control and the host's plug-in objects share state.
//
// The plug-in keeps objects in memory, shared by all its objects in the
// process. A handle from CreateObject/CreateCachedObject collects writes and
// metadata and commits them as the object at CloseObject. Every slot the
// plug-in implements counts its calls; slots left to the interface's defaults
// answer them (and are not counted).
//
// Faults: a script of entries, each naming a slot and the number of the call
// of that slot it hits (1 = the next call after Reset or the first ever).
// In null mode the store keeps object sizes and metadata and discards the
// bytes; reads deliver zeros (for benchmarks of the layers above).
//
// THREAD SAFETY: every function may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testconnector {

enum class FaultKind {
    FailWithCode,          // the call answers code and changes nothing
    SucceedWithEmptyName,  // the call answers 0 and hands back an empty name or handle, storing nothing
    DeliverFewerBytes,     // a read delivers `fewerBytes` fewer bytes than wanted (at least 0)
    Stall,                 // the call waits until ReleaseStalls, then runs normally
    Abort,                 // the process dies at once (SIGKILL), as when it is killed
};

struct Fault {
    int slot = 0;
    uint64_t nthCall = 1;
    FaultKind kind = FaultKind::FailWithCode;
    int code = 0;
    uint64_t fewerBytes = 0;
};

// Forgets objects, faults, counts and call log; leaves null mode off.
void Reset();
void AddFault(const Fault& fault);
// Faults not yet hit.
size_t PendingFaults();
uint64_t CallCount(int slot);
// The slots called, in order.
std::vector<int> CallLog();
void SetNullMode(bool on);
// Lets every stalled call go on, and those that stall later until the next Reset.
void ReleaseStalls();
// Waits until n calls are stalled at once.
void WaitForStalledCalls(size_t n);

bool GetObjectBytes(const std::wstring& name, std::string* bytes);
void PutObjectBytes(const std::wstring& name, const std::string& bytes);
// The metadata text of an object's property; false when there is none.
bool GetObjectProperty(const std::wstring& name, const std::wstring& property, std::wstring* value);
void SetObjectProperty(const std::wstring& name, const std::wstring& property, const std::wstring& value);
std::vector<std::wstring> ObjectNames();
// The last initialisation document handed to Init.
std::wstring LastInitDocument();

}  // namespace testconnector
