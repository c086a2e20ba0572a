#include "ManagerClient.h"

#include <libxml/tree.h>

#include <atomic>
#include <cwchar>

#include "KernelObjects.h"
#include "PatchStatus.h"
#include "ProductService.h"
#include "Registry.h"
#include "ServiceControl.h"
#include "SystemInfo.h"
#include "Text.h"
#include "UpdateToolsBase.h"
#include "UtilityLog.h"
#include "Xml.h"
#include "XmlDom.h"

namespace patchsetup {
namespace {

std::atomic<unsigned> g_nextRequest{0};

constexpr size_t kMaxFieldChars = 1023;

std::wstring FieldText(xmlNode* root, const wchar_t* path, bool* exists) {
    xmlNode* node = updt::SelectNode(root, path);
    if (exists) *exists = node != nullptr;
    std::wstring text;
    if (node && !updt::ReadNodeText(node, kMaxFieldChars + 1, &text)) text.clear();
    return text;
}

// The job status with which the update manager ends a request that failed
// (a product's plug-in could not carry it out, or its answer does not fit a
// message): no response comes after it. The failures of single downloads
// are statuses of a request that goes on.
bool EndsRequest(const UpdateResponse& status) {
    return plat::EqualsNoCase(status.type, L"BackEnd Message") && plat::EqualsNoCase(status.jobStatus, L"Failed") &&
           plat::EqualsNoCase(status.jobName, L"ServiceInternalError");
}

// The digits of a version part as a number; false for other characters or
// a value past 32 bits. An empty part counts as 0.
bool VersionPart(const std::wstring& part, DWORD* value) {
    uint64_t v = 0;
    for (wchar_t c : part) {
        if (c < L'0' || c > L'9') return false;
        v = v * 10 + static_cast<uint64_t>(c - L'0');
        if (v > 0xFFFFFFFFull) return false;
    }
    *value = static_cast<DWORD>(v);
    return true;
}

bool MutexExists(const std::wstring& name) {
    std::unique_ptr<plat::NamedMutex> mutex;
    return plat::NamedMutex::Open(name, &mutex) == 0;
}

std::wstring SerializeRoot(xmlDoc* doc) {
    xmlNode* root = xmlDocGetRootElement(doc);
    xmlBufferPtr buffer = xmlBufferCreate();
    if (!buffer || !root) {
        if (buffer) xmlBufferFree(buffer);
        return std::wstring();
    }
    std::wstring text;
    if (xmlNodeDump(buffer, doc, root, 0, 0) >= 0) text = plat::xml::FromXml(xmlBufferContent(buffer));
    xmlBufferFree(buffer);
    return L"<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + text;
}

}  // namespace

ManagerNames UpdateManagerNames() {
    return {L"\\\\.\\PIPE\\2017e665-f14c-70f8-ae8b-b7df2cbdeb3d", L"Global\\44466f66-6123-4208-9846-3f5215ce5e25",
            L"Global\\592d5d85-a7fc-41dd-9db5-df6e3311aa30"};
}

ManagerNames AgentManagerNames() {
    return {L"\\\\.\\PIPE\\0EC961A0-32EA-4eff-82A8-D1D08B77A053", L"Global\\56E363E4-1CD4-4c2e-ADE2-71A2257DEB95",
            L"Global\\B35FAC3C-66A6-467f-B37D-567503A52A86"};
}

int WaitForUpdateManager(const ManagerNames& names) {
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (!MutexExists(names.runningMutex)) {
            WriteLog(kLogWait, L"back-end is not running, wait for one second");
        } else if (MutexExists(names.busyMutex)) {
            WriteLog(kLogWait, L"back-end is busy, wait for one second");
        } else {
            return 0;
        }
        plat::WaitClock().Sleep(1000);
    }
    return 2;
}

std::wstring MakeRequestId() { return L"UICommand_" + std::to_wstring(g_nextRequest.fetch_add(1)); }

int GetProductVersion(DWORD* major, DWORD* minor) {
    plat::RegKey key;
    if (key.Open(HKEY_LOCAL_MACHINE, kWebServerKey, KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE) != 0) {
        WriteLog(kLogError, L"fail to open registry %s", kWebServerKey);
        return 1;
    }
    std::wstring version;
    DWORD type = 0;
    // 512 bytes: 255 characters and the terminator.
    if (plat::RegGetString(key.get(), L"Version", &version, &type) != 0 || (type != REG_SZ && type != REG_EXPAND_SZ) ||
        version.size() > 255) {
        WriteLog(kLogError, L"fail to read registry Version");
        return 1;
    }
    const size_t first = version.find(L'.');
    const size_t second = first == std::wstring::npos ? first : version.find(L'.', first + 1);
    if (second == std::wstring::npos) return 1;
    if (!VersionPart(version.substr(0, first), major) ||
        !VersionPart(version.substr(first + 1, second - first - 1), minor))
        return 1;
    return 0;
}

int BuildUpdateRequest(const std::wstring& requestId, int command, int productBit, std::wstring* request) {
    request->clear();
    DWORD major = 0, minor = 0;
    if (GetProductVersion(&major, &minor) != 0) {
        WriteLog(kLogError, L"fail to get product version");
        return 1;
    }
    plat::xml::DocPtr doc(xmlNewDoc(plat::xml::X("1.0")));
    xmlNode* message = xmlNewDocNode(doc.get(), nullptr, plat::xml::X("Message"), nullptr);
    xmlDocSetRootElement(doc.get(), message);
    xmlNode* header = plat::xml::AddElement(message, "Header");
    plat::xml::AddTextElement(header, "Id", requestId);
    plat::xml::AddTextElement(header, "Source", plat::GetComputerName(true));
    plat::xml::AddTextElement(header, "Type", L"UICommand");
    plat::xml::AddTextElement(header, "Length", L"1000");
    plat::xml::AddTextElement(header, "Flags", L"1");
    plat::xml::AddTextElement(header, "SequenceNumber", L"1");
    xmlNode* commandNode = plat::xml::AddElement(header, "Command");
    plat::xml::AddAttribute(commandNode, "Id", std::to_wstring(command));
    xmlNode* body = plat::xml::AddElement(message, "Body");
    xmlNode* product = plat::xml::AddElement(body, "Product");
    plat::xml::AddAttribute(product, "Name", updt::ProductRequestName(productBit));
    xmlNode* release = plat::xml::AddElement(product, "Release");
    plat::xml::AddAttribute(release, "MajorVersion", std::to_wstring(major));
    plat::xml::AddAttribute(release, "MinorVersion", std::to_wstring(minor));
    plat::xml::AddAttribute(release, "ServicePack", L"");
    // The length counts the whole text with a terminator, its own digits included.
    const size_t n = SerializeRoot(doc.get()).size() + 1;
    const size_t length = n + std::to_wstring(n).size();
    xmlNode* lengthNode = updt::SelectNode(message, L"/Message/Header/Length");
    if (!lengthNode || !updt::SetNodeText(lengthNode, std::to_wstring(length))) return 1;
    *request = SerializeRoot(doc.get());
    return request->empty() ? 1 : 0;
}

int ParseUpdateResponse(const std::wstring& text, UpdateResponse* response) {
    *response = UpdateResponse{};
    plat::xml::DocPtr doc = updt::LoadXmlText(text);
    xmlNode* root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
    if (!root) return 1;
    bool hasReturn = false;
    response->type = FieldText(root, L"/Message/Header/Type", nullptr);
    response->id = FieldText(root, L"/Message/Header/Id", nullptr);
    response->returnMessage = FieldText(root, L"/Message/Header/ReturnMessage", &hasReturn);
    if (hasReturn) return 0;
    response->jobName = FieldText(root, L"/Message/Body/JobName", nullptr);
    response->jobStatus = FieldText(root, L"/Message/Body/JobStatus", nullptr);
    response->errorMessage = FieldText(root, L"/Message/Body/ErrorMessage", nullptr);
    return 2;
}

std::unique_ptr<plat::PipeClient> OpenManagerPipe(const std::wstring& name, Peer peer) {
    std::unique_ptr<plat::PipeClient> pipe;
    const DWORD rc = plat::PipeClient::Open(name, &pipe);
    if (rc != 0) {
        pipe.reset();
        if (peer == Peer::kUpdateManager) {
            WriteLog(kLogError, L"fail to create named pipe, ec=%d, wait 1 seconde", static_cast<int>(rc));
        } else {
            WriteLog(kLogError, L"fail to create named pipe, ec=%d ", static_cast<int>(rc));
        }
    }
    return pipe;
}

int ExchangeRequest(plat::PipeClient* pipe, const std::wstring& requestId, const std::wstring& request,
                    std::wstring* returnMessage, DWORD readTimeoutMs) {
    returnMessage->clear();
    WriteLog(kLogInfo, L"send request xml: %s", request.c_str());
    const std::string bytes = plat::ToUtf16LeBytes(request);
    const DWORD written = pipe ? pipe->Write(bytes.data(), bytes.size()) : static_cast<DWORD>(ERROR_INVALID_HANDLE);
    if (written != 0) {
        WriteLog(kLogError, L"fail to write to named pipe, %d", static_cast<int>(written));
        return kExchangeWriteFailed;
    }
    // A parsed response answers this request when it is a UICommand of its id.
    auto answers = [&requestId, returnMessage](const UpdateResponse& response) {
        if (!plat::EqualsNoCase(response.type, L"UICommand") || !plat::EqualsNoCase(response.id, requestId))
            return false;
        *returnMessage = response.returnMessage;
        return true;
    };
    std::wstring collected;
    for (;;) {
        std::string chunk;
        const DWORD rc = pipe->Read(&chunk, readTimeoutMs);
        if (rc == WAIT_TIMEOUT) {
            WriteLog(kLogWait, L"time-out when read from named pipe");
            return kExchangeTimedOut;
        }
        if (rc != 0) {
            WriteLog(kLogError, L"read file from named pipe error, %d", static_cast<int>(rc));
            return kExchangeReadFailed;
        }
        std::wstring text = plat::FromUtf16LeBytes(chunk.data(), chunk.size() & ~size_t{1});
        text.resize(std::wcslen(text.c_str()));
        collected += text;
        const size_t start = collected.find(L"<?xml");
        if (start == std::wstring::npos) {
            WriteLog(kLogError, L"Response string is not a valid xml document. length=%d",
                     static_cast<int>(chunk.size()));
            return kExchangeNoXml;
        }
        // Text in front of the document is no part of it.
        collected.erase(0, start);
        if (collected.size() > kMaxResponseChars) {
            WriteLog(kLogError, L"Response string is longer than %d characters.", static_cast<int>(kMaxResponseChars));
            return kExchangeTooLong;
        }
        UpdateResponse response;
        const int parsed = ParseUpdateResponse(collected, &response);
        if (parsed == 0 && answers(response)) return kExchangeFound;
        if (parsed == 2 && EndsRequest(response)) {
            WriteLog(kLogError, L"The update manager failed the request: %s", response.errorMessage.c_str());
            return kExchangeRequestFailed;
        }
        if (parsed != 1) {
            // A whole document that is not the answer: dropped, so that the
            // next one is read by itself.
            collected.clear();
        } else if (const size_t next = collected.find(L"<?xml", 1); next != std::wstring::npos) {
            // A document that never closed before the next one began.
            collected.erase(0, next);
            if (ParseUpdateResponse(collected, &response) == 0 && answers(response)) return kExchangeFound;
        }
    }
}

void UpdateAgent() {
    WriteLog(kLogInfo, L"Begin download Nox patch.");
    std::wstring home;
    if (!updt::GetHomeFolder(&home)) {
        WriteLog(kLogError, L"download Nox patch failed.");
        return;
    }
    const ManagerNames names = AgentManagerNames();
    const std::wstring commandLine = L"\"" + home + L"Update Manager\\NoxUpdateManager\" " + names.pipe + L" " +
                                     names.runningMutex + L" " + names.busyMutex;
    std::unique_ptr<plat::ProcessWatch> process;
    const DWORD started = updt::RunHiddenProcess(commandLine, home + L"bin", &process);
    if (started != 0) {
        WriteLog(kLogError, L"Fail to launch %s, %d", commandLine.c_str(), static_cast<int>(started));
        WriteLog(kLogError, L"download Nox patch failed.");
        return;
    }
    process.reset();
    WriteLog(kLogInfo, L"launch NoxUpdateManager.exe successfully.");
    plat::WaitClock().Sleep(5000);
    std::unique_ptr<plat::PipeClient> pipe = OpenManagerPipe(names.pipe, Peer::kAgent);
    if (!pipe) return;
    WriteLog(kLogInfo, L"create nox named pipe successfully.");
    std::wstring request;
    const std::wstring id = MakeRequestId();
    if (BuildUpdateRequest(id, kCommandCheck, updt::kProductAgent, &request) != 0) {
        WriteLog(kLogError, L"fail to create request xml, ec=%d", 1);
        return;
    }
    std::wstring returnMessage;
    if (ExchangeRequest(pipe.get(), id, request, &returnMessage) != kExchangeFound) return;
    if (!returnMessage.empty()) WriteLog(kLogInfo, L"Fail to download Nox patch , %s", returnMessage.c_str());
    std::wstring terminate;
    if (BuildUpdateRequest(MakeRequestId(), kCommandTerminate, updt::kProductAgent, &terminate) != 0) {
        WriteLog(kLogError, L"fail to create Terminate request xml, ec=%d", 1);
    } else {
        const std::string bytes = plat::ToUtf16LeBytes(terminate);
        const DWORD rc = pipe->Write(bytes.data(), bytes.size());
        if (rc != 0) WriteLog(kLogError, L"fail to write Terminate to named pipe, %d", static_cast<int>(rc));
    }
    pipe.reset();
    plat::WaitClock().Sleep(1000);
}

}  // namespace patchsetup
