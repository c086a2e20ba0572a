// Comparison blockers (GreaterThan, Equals, Exists) over a value object: a
// Windows Installer product, free disk space, running processes, an integer,
// a registry value.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Conditions/Blocker.h"
#include "Registry.h"

constexpr int kCompareGreaterThan = 1;
constexpr int kCompareEquals = 2;
constexpr int kCompareExists = 3;

class CCompareObject {
public:
    virtual ~CCompareObject() = default;
    virtual int Equals(const std::wstring& value) = 0;
    virtual int GreaterThan(const std::wstring& value) = 0;
    virtual int Exists() = 0;
    virtual DWORD Read(xmlNode* element) = 0;
    // The value object of that element name (without case), or null.
    static std::unique_ptr<CCompareObject> Create(const std::wstring& name);
};

class CCompare : public CBlocker {
public:
    explicit CCompare(int kind) : kind(kind) {}
    int kind;
};

class CCompareOperator : public CCompare {
public:
    using CCompare::CCompare;
    DWORD Read(xmlNode* element) override;
    int Check() override;
    std::wstring value;
    std::wstring boolWhenNonExistent;
    std::unique_ptr<CCompareObject> object;
};

class CMsiVersionObject : public CCompareObject {
public:
    int Equals(const std::wstring&) override { return 1; }
    int GreaterThan(const std::wstring&) override { return 1; }
    int Exists() override;
    DWORD Read(xmlNode* element) override;
    std::wstring productCode;
};

class CDispspaceObject : public CCompareObject {
public:
    struct _tagFreeDiskSpaceItem {
        wchar_t root[MAX_PATH] = {};
        uint64_t required = 0;  // megabytes
    };
    int Equals(const std::wstring&) override { return 1; }
    int GreaterThan(const std::wstring& value) override;
    int Exists() override { return 1; }
    DWORD Read(xmlNode* element) override;
    std::vector<_tagFreeDiskSpaceItem> items;
};

class CProcessObject : public CCompareObject {
public:
    int Equals(const std::wstring& value) override;
    int GreaterThan(const std::wstring& value) override;
    int Exists() override;
    DWORD Read(xmlNode* element) override;
    std::wstring name;
    std::wstring folder;
};

class CIntegerObject : public CCompareObject {
public:
    int Equals(const std::wstring& value) override;
    int GreaterThan(const std::wstring& value) override;
    int Exists() override { return present ? 1 : 0; }
    DWORD Read(xmlNode* element) override;
    int value = 0;
    bool present = false;
};

class CRegKeyValueObject : public CCompareObject {
public:
    int Equals(const std::wstring& value) override;
    int GreaterThan(const std::wstring& value) override;
    int Exists() override;
    DWORD Read(xmlNode* element) override;
    bool SplitLocation(HKEY* root, std::wstring* keyPath, std::wstring* valueName) const;
    // The value's data as text: at most 520 bytes, NUL-terminated or not.
    bool QueryValue(std::wstring* text) const;
    std::wstring location;
    std::wstring native;
    bool numberMode = false;
};

// A predefined key by its name (without case); null for any other name.
HKEY ParseRegistryRoot(const std::wstring& name);
