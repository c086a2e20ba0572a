// The File and Folder families: single files and folder trees copied,
// deleted, moved and renamed, and lists of them between two folders. Every
// path is held beneath the installer's root folder it begins with and walked
// from there with no link followed (Utility/FileUtil.h); a path that leaves
// every root, or that a link leads through, fails the operation with its
// code. Deleting a link deletes the link. A replaced destination is wholly old
// or wholly new at every moment: files go through a temporary file beside the
// destination renamed over it, folders through a temporary folder beside it
// swapped in (plat's BeneathTree.h); the temporaries that killed runs left
// beside a destination go with the next run that writes there.
#pragma once

#include <string>
#include <vector>

#include "Operations/Operation.h"

class CPathOperation : public COperation {
public:
    DWORD Read(xmlNode* element) override;
    bool allowOverwrite = true;
    std::wstring action;
    std::wstring sourcePath;
    std::wstring destinationPath;
    std::vector<std::wstring> names;

    // The first line of a Run: who runs, the sequence number and both paths.
    void LogRun(const wchar_t* who) const;

protected:
    virtual bool IsFolderFamily() const = 0;
    std::wstring NamesText() const;
    // An outcome text: format given the source and the destination path.
    std::wstring PathsText(const wchar_t* format) const;
};

class CFileOperation : public CPathOperation {
protected:
    bool IsFolderFamily() const override { return false; }
};

class CFileCopyOperation : public CFileOperation {
public:
    int Run() override;
    std::wstring GetSuccessText() const override;
    std::wstring GetFailureText() const override;
};
class CFileDeleteOperation : public CFileOperation {
public:
    int Run() override;
    std::wstring GetSuccessText() const override;
    std::wstring GetFailureText() const override;
};
class CFileMoveOperation : public CFileOperation {
public:
    int Run() override;
    std::wstring GetSuccessText() const override;
    std::wstring GetFailureText() const override;

protected:
    int MoveOrRename(const wchar_t* who, bool createFolders, DWORD failure);
};
class CFileRenameOperation : public CFileMoveOperation {
public:
    int Run() override;
    std::wstring GetSuccessText() const override;
    std::wstring GetFailureText() const override;
};
class CMultiFileCopyOperation : public CFileOperation {
public:
    int Run() override;
    std::wstring GetSuccessText() const override;
    std::wstring GetFailureText() const override;
};
class CMultiFileDeleteOperation : public CFileOperation {
public:
    int Run() override;
    std::wstring GetSuccessText() const override;
    std::wstring GetFailureText() const override;
};

class CFolderOperation : public CPathOperation {
protected:
    bool IsFolderFamily() const override { return true; }
};

class CFolderCopyOperation : public CFolderOperation {
public:
    int Run() override;
    std::wstring GetSuccessText() const override;
    std::wstring GetFailureText() const override;
};
class CFolderDeleteOperation : public CFolderOperation {
public:
    int Run() override;
    std::wstring GetSuccessText() const override;
    std::wstring GetFailureText() const override;
};
class CFolderRenameOperation : public CFolderOperation {
public:
    int Run() override;
    std::wstring GetSuccessText() const override;
    std::wstring GetFailureText() const override;
};
class CFolderMultiCopyOperation : public CFolderOperation {
public:
    int Run() override;
    std::wstring GetSuccessText() const override;
    std::wstring GetFailureText() const override;
};
class CFolderMultiDeleteOperation : public CFolderOperation {
public:
    int Run() override;
    std::wstring GetSuccessText() const override;
    std::wstring GetFailureText() const override;
};

// The family factories: the operation the element's Action names, or none.
OperationPtr CreateFileOperation(xmlNode* element);
OperationPtr CreateFolderOperation(xmlNode* element);
