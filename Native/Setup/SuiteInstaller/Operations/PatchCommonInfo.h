// The Information texts of a patch description, as the operations that write
// records (rollback, history) read them.
#pragma once

#include <string>

class CPatchCommonInfo {
public:
    virtual ~CPatchCommonInfo() = default;

    std::wstring GetName() const { return name; }
    std::wstring GetDate() const { return date; }
    std::wstring GetProductMajorVersion() const { return productMajorVersion; }
    std::wstring GetProductMinorVersion() const { return productMinorVersion; }
    std::wstring GetProductBuildNumber() const { return productBuildNumber; }
    std::wstring GetVersion() const { return version; }
    std::wstring GetBuildNumber() const { return buildNumber; }
    std::wstring GetDescription() const { return description; }

    std::wstring name;
    std::wstring date;
    std::wstring productMajorVersion;
    std::wstring productMinorVersion;
    std::wstring productBuildNumber;
    std::wstring version;
    std::wstring buildNumber;
    std::wstring description;
};
