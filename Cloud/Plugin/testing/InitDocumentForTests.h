// Initialisation documents in the host's form for tests, until the account
// store builds them: <CloudVendorInitialization><VendorName Name=...> with
// the vendor's elements, Credentials/CertificatePath, VendorURL,
// Log/LogLevel, UserName and UserPassword.
#pragma once

#include <algorithm>
#include <iterator>
#include <string>

namespace testconnector {

// The text with the four characters markup gives a meaning written as entities.
inline std::wstring XmlEscaped(const std::wstring& text) {
    struct Entity {
        wchar_t c;
        const wchar_t* written;
    };
    static constexpr Entity kEntities[] = {{L'&', L"&amp;"}, {L'<', L"&lt;"}, {L'>', L"&gt;"}, {L'"', L"&quot;"}};
    std::wstring out;
    for (wchar_t c : text) {
        const Entity* found =
            std::find_if(std::begin(kEntities), std::end(kEntities), [c](const Entity& e) { return e.c == c; });
        if (found != std::end(kEntities))
            out += found->written;
        else
            out += c;
    }
    return out;
}

struct FileSystemAccount {
    std::wstring folder;  // CertificatePath: the root folder
    std::wstring user, password;
    int logLevel = 1;
    bool withUser = true, withPassword = true, withLogLevel = true, withFolder = true;
};

inline std::wstring FileSystemInitDocument(const FileSystemAccount& a) {
    std::wstring doc =
        L"<CloudVendorInitialization><VendorName Name=\"FileSystem\">"
        L"<DestinationPath>C:\\Temp</DestinationPath><ApplyCreateFileFlags>1</ApplyCreateFileFlags>"
        L"<Credentials>";
    if (a.withFolder) doc += L"<CertificatePath>" + XmlEscaped(a.folder) + L"</CertificatePath>";
    doc += L"<CertificatePwd></CertificatePwd></Credentials><VendorURL></VendorURL>";
    if (a.withLogLevel) doc += L"<Log><LogLevel>" + std::to_wstring(a.logLevel) + L"</LogLevel></Log>";
    if (a.withUser) doc += L"<UserName>" + XmlEscaped(a.user) + L"</UserName>";
    if (a.withPassword) doc += L"<UserPassword>" + XmlEscaped(a.password) + L"</UserPassword>";
    doc += L"</VendorName></CloudVendorInitialization>";
    return doc;
}

}  // namespace testconnector
