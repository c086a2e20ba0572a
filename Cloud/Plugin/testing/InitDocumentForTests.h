// Initialisation documents in the host's form for tests, until the account
// store builds them: <CloudVendorInitialization><VendorName Name=...> with
// the vendor's elements, Credentials/CertificatePath, VendorURL,
// Log/LogLevel, UserName and UserPassword.
#pragma once

#include <string>

namespace testconnector {

inline std::wstring XmlEscaped(const std::wstring& text) {
    std::wstring out;
    for (wchar_t c : text) {
        switch (c) {
            case L'&':
                out += L"&amp;";
                break;
            case L'<':
                out += L"&lt;";
                break;
            case L'>':
                out += L"&gt;";
                break;
            case L'"':
                out += L"&quot;";
                break;
            default:
                out += c;
        }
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
