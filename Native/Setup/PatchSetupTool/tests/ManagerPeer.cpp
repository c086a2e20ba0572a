// A scripted update manager for the utility's tests: copied into the test
// home under a name of the test's own, it holds the running mutex, serves
// the pipe and answers each request with a response of its Id whose
// ReturnMessage the script gives for the request's product; command 199 ends
// it. Each request is
// appended to "<program>.requests". The script "<program>.script" has lines
//   pipe <name> | running <mutex name> | reply <product name>=<return message>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>

#include "KernelObjects.h"
#include "Module.h"
#include "Pipes.h"
#include "Text.h"

namespace {

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::wstring Between(const std::wstring& text, const std::wstring& open, const std::wstring& close) {
    const size_t b = text.find(open);
    if (b == std::wstring::npos) return L"";
    const size_t e = text.find(close, b + open.size());
    return e == std::wstring::npos ? L"" : text.substr(b + open.size(), e - b - open.size());
}

}  // namespace

int main() {
    const std::string program = plat::ToUtf8(plat::GetExecutablePath());
    std::wstring pipeName, runningName;
    std::map<std::wstring, std::wstring> replies;
    const std::wstring script = plat::FromUtf8(ReadFile(program + ".script"));
    size_t start = 0;
    while (start < script.size()) {
        size_t end = script.find(L'\n', start);
        if (end == std::wstring::npos) end = script.size();
        const std::wstring line = script.substr(start, end - start);
        start = end + 1;
        if (line.rfind(L"pipe ", 0) == 0) pipeName = line.substr(5);
        if (line.rfind(L"running ", 0) == 0) runningName = line.substr(8);
        if (line.rfind(L"reply ", 0) == 0) {
            const size_t eq = line.find(L'=');
            replies[line.substr(6, eq - 6)] = eq == std::wstring::npos ? L"" : line.substr(eq + 1);
        }
    }
    std::unique_ptr<plat::NamedMutex> running;
    if (plat::NamedMutex::Create(runningName, true, &running) != 0) return 1;
    std::unique_ptr<plat::PipeServer> server;
    if (plat::PipeServer::Create(pipeName, &server) != 0) return 1;
    for (;;) {
        std::string message;
        if (server->Read(&message, 600000) != 0) return 0;
        const std::wstring request = plat::FromUtf16LeBytes(message.data(), message.size());
        std::ofstream(program + ".requests", std::ios::app) << plat::ToUtf8(request) << "\n";
        // Command 199 ends it, unanswered.
        if (request.find(L"<Command Id=\"199\"/>") != std::wstring::npos) return 0;
        const std::wstring product = Between(request, L"<Product Name=\"", L"\"");
        const std::wstring response =
            L"<?xml version=\"1.0\"?><Message><Header><Id>" + Between(request, L"<Id>", L"</Id>") +
            L"</Id><Type>UICommand</Type><ReturnMessage>" + replies[product] + L"</ReturnMessage></Header></Message>";
        const std::string bytes = plat::ToUtf16LeBytes(response);
        (void)server->WriteMessage(bytes.data(), bytes.size());
    }
}
