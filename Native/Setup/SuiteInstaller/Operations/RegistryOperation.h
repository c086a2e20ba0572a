// The Registry operations: create, copy, move, rename and delete keys and
// values named by the RegKey and RegKeyValue nodes under From and To. With
// RollBack on, Create and Delete record what they change before changing it.
#pragma once

#include <memory>
#include <string>

#include "Operations/Operation.h"
#include "Operations/RollBackRecorder.h"
#include "Utility/RegistryNode.h"

class CRegOperation : public COperation {
public:
    explicit CRegOperation(const CPatchCommonInfo* common) : common_(common) { reasonNumber = 2; }
    int Run() override;
    DWORD Read(xmlNode* element) override;
    std::wstring GetSuccessText() const override;
    std::wstring GetFailureText() const override;

    // The access a node's keys are opened with: all access in its view.
    static DWORD NodeAccess(const CRegistryNode& node);
    static bool RegistryNodeExists(const CRegistryNode& node);
    DWORD CreateRegistryNode();
    DWORD CopyRegistryNode();
    DWORD DeleteRegistryNode();
    DWORD MoveRegistryNode();

    std::unique_ptr<CRegistryNode> source;
    std::unique_ptr<CRegistryNode> target;
    std::wstring action;
    bool allowOverwrite = true;
    bool rollback = false;

private:
    void RecordCreate(IRollBackRecorder* recorder);
    void RecordDelete(IRollBackRecorder* recorder);
    void Record(IRollBackRecorder* recorder, const wchar_t* what, const CRegistryNode& from, const CRegistryNode* to);

    const CPatchCommonInfo* common_;
    RollBackHold rollback_;
};
