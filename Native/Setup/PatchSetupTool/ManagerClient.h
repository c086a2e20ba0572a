// The client side of the update manager pipe: waiting until the update
// manager runs and is idle, the update request message the utility writes,
// and the exchange that reads until the response of that request arrives.
// The same messages go to the backup agent's own update manager.
#pragma once

#include <memory>
#include <string>

#include "Pipes.h"
#include "WinTypes.h"

namespace patchsetup {

// A pipe and the two mutexes that say an update manager runs and is busy.
struct ManagerNames {
    std::wstring pipe;
    std::wstring runningMutex;
    std::wstring busyMutex;
};
ManagerNames UpdateManagerNames();
ManagerNames AgentManagerNames();

inline constexpr const wchar_t* kWebServerKey = L"SOFTWARE\\ZQ\\ZQ Lumeno Corvane\\WebServer";
inline constexpr int kCommandCheck = 101;
inline constexpr int kCommandTerminate = 199;
// The longest response text collected for one request, in UTF-16 code
// units: the longest message the update manager sends.
inline constexpr size_t kMaxResponseChars = 16383;
inline constexpr DWORD kPipeReadTimeoutMs = 300000;

// 0 when the update manager runs and is not busy; 2 after ten attempts one
// second apart on the platform's wait clock.
int WaitForUpdateManager(const ManagerNames& names);

// "UICommand_<n>", n from 0 in each process.
std::wstring MakeRequestId();

// 0 with the major and minor numbers of the installation's version; 1.
int GetProductVersion(DWORD* major, DWORD* minor);

// 0 and the request text; 1 when the installation version cannot be read.
int BuildUpdateRequest(const std::wstring& requestId, int command, int productBit, std::wstring* request);

struct UpdateResponse {
    std::wstring type, id, returnMessage;
    // The job status a generic message carries (/Message/Body).
    std::wstring jobName, jobStatus, errorMessage;
};
// 0; 2 when the document has no /Message/Header/ReturnMessage (a generic
// message: its job status filled); 1 when it does not parse.
int ParseUpdateResponse(const std::wstring& text, UpdateResponse* response);

// Which update manager an exchange talks to: only the log texts differ.
enum class Peer { kUpdateManager, kAgent };

// The results of an exchange.
enum ExchangeResult : int {
    kExchangeFound = 0,
    kExchangeWriteFailed = 1,
    kExchangeTimedOut = 2,
    kExchangeReadFailed = 3,
    kExchangeNoXml = 4,
    kExchangeTooLong = 5,
    // The update manager failed the request: its failed job status ends it.
    kExchangeRequestFailed = 6,
};

// Opens the pipe (read and write, existing pipes only); logged when it fails.
std::unique_ptr<plat::PipeClient> OpenManagerPipe(const std::wstring& name, Peer peer);

// Writes the request (UTF-16LE, no terminator, no mark) and reads until the
// response whose Type is "UICommand" and whose Id is the request's arrives
// (both without case); its ReturnMessage in *returnMessage. A complete
// document that does not match is dropped, so a later one can still match;
// the failed job status with which the update manager ends a request it
// could not carry out (no response follows it) fails the exchange at once.
// A null pipe fails at the write, as a pipe that could not be opened.
int ExchangeRequest(plat::PipeClient* pipe, const std::wstring& requestId, const std::wstring& request,
                    std::wstring* returnMessage, DWORD readTimeoutMs = kPipeReadTimeoutMs);

// Runs the agent's update manager for one check and ends it with command 199.
void UpdateAgent();

}  // namespace patchsetup
