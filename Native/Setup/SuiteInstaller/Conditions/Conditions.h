// Conditions of the patch description: a Condition element holds a tree of
// blockers (And, Or, Not over files, platforms, commands and comparisons).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Conditions/Blocker.h"

class CAndBlocker : public CBlocker {
public:
    DWORD Read(xmlNode* element) override;
    int Check() override;
    std::vector<BlockerPtr> children;
};

class COrBlocker : public CBlocker {
public:
    DWORD Read(xmlNode* element) override;
    int Check() override;
    std::vector<BlockerPtr> children;
};

class CNotBlocker : public CBlocker {
public:
    DWORD Read(xmlNode* element) override;
    int Check() override;
    BlockerPtr child;
};

class CFileBlocker : public CBlocker {
public:
    std::wstring path;
};

class CFileExistBlocker : public CFileBlocker {
public:
    DWORD Read(xmlNode* element) override;
    int Check() override;
};

class CTargetPlatformBlocker : public CBlocker {
public:
    DWORD Read(xmlNode* element) override;
    int Check() override;
    void ParseStringList(const std::wstring& text);
    bool Contains(const std::wstring& name) const;
    std::vector<std::wstring> platforms;
};

class CBlockerFactory {
public:
    virtual ~CBlockerFactory() = default;
    // Creates the blocker the element names and reads it; only a blocker
    // whose read succeeded is handed out.
    static DWORD CreateBlocker(xmlNode* element, BlockerPtr* out);
};

class CCondition;
using ConditionList = std::vector<std::unique_ptr<CCondition>>;

class CCondition {
public:
    virtual ~CCondition() = default;
    // Builds one condition from its element and appends it to the list (an
    // empty one is dropped).
    static DWORD Create(xmlNode* element, ConditionList* list);
    static DWORD Read(xmlNode* element, CCondition* condition);
    int Check() const;

    int reason = 11;
    DWORD errorCode = 0xE1010500u;
    BlockerPtr root;
};

// The first child node of an element (text and comments included, as the
// loaded document holds them), or null.
xmlNode* FirstChildNode(xmlNode* element);
