// The parsed form of a RegKey or RegKeyValue element of the patch description.
#pragma once

#include <libxml/tree.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Registry.h"

class CRegistryNode {
public:
    CRegistryNode() = default;
    CRegistryNode(const CRegistryNode&) = default;
    CRegistryNode& operator=(const CRegistryNode&) = default;
    virtual ~CRegistryNode() = default;

    // 0, or SI_E_REGISTRY_NODE.
    DWORD Read(xmlNode* element);
    void SetStringData(const wchar_t* text);
    void SetBinaryData(DWORD length, const BYTE* bytes);

    HKEY rootKey = HKEY_LOCAL_MACHINE;
    bool native = true;
    std::wstring keyPath;
    std::wstring valueName;
    std::wstring location;
    DWORD valueType = REG_SZ;
    bool hasString = false;
    std::wstring stringData;
    // The data of REG_DWORD (its low 32 bits) and REG_QWORD.
    uint64_t numberData = 0;
    bool hasBinary = false;
    std::vector<BYTE> binaryData;
    DWORD BinaryLength() const { return static_cast<DWORD>(binaryData.size()); }
};
