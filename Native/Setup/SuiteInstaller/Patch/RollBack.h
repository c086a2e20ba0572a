// The rollback file: "<installdir>updates\rollback.xml", one Update element per
// patch version holding, in the order recorded, how each recorded operation is
// undone (the registry before and after, or the undoing command). One
// configuration object per process, shared by the operations that record;
// every record is saved at once, the file replaced whole.
#pragma once

#include <libxml/tree.h>

#include <memory>
#include <string>

#include "Operations/RollBackRecorder.h"
#include "Utility/XmlLoader.h"

class CRegistryNode;

class CRollBackConfiger : public IRollBackRecorder {
public:
    explicit CRollBackConfiger(const std::wstring& path);
    ~CRollBackConfiger() override;

    DWORD RecordRegistry(const std::wstring& action, const CRegistryNode* source, const CRegistryNode* target,
                         const std::wstring& version, int oldSequence) override;
    DWORD RecordCommand(const std::wstring& version, const std::wstring& commandLine, const std::wstring& workDir,
                        bool consoleMode, int oldSequence) override;

    const std::wstring& Path() const { return m_path; }

private:
    // The Update element of the version, appended when there is none; null
    // when the document holds no Updates element.
    xmlNode* FindUpdate(const std::wstring& version);
    // A new Operation element after the Update's existing ones, its sequence
    // their count.
    xmlNode* AppendOperation(xmlNode* update, int* sequence);

    std::unique_ptr<CXmlLoader> m_pLoader;
    std::wstring m_path;
};

// The shared instance with one more user, created on first use; none when
// "<installdir>" is empty.
CRollBackConfiger* AcquireRollBackConfiger();
// One user fewer; the instance is deleted with its last user.
void ReleaseRollBackConfiger();
DWORD RecordRegistryOperation(CRollBackConfiger* configer, const std::wstring& action, const CRegistryNode* source,
                              const CRegistryNode* target, const std::wstring& version, int oldSequence);
DWORD RecordCommandOperation(CRollBackConfiger* configer, const std::wstring& version, const std::wstring& commandLine,
                             const std::wstring& workDir, bool consoleMode, int oldSequence);

// Makes the operations record into the rollback file.
void UseRollBackFile();

// The registry node element of a node (RegKeyValue with its data, or RegKey)
// appended to parent; 0 or the XML helpers' code.
int WriteRegistryNodeElement(xmlNode* parent, const CRegistryNode& node);
