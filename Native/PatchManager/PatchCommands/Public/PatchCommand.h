// The update commands: ICommandBase, the abstract command a product plug-in
// runs on its request thread; CCheckUpdates (101), the check for new updates
// of the current product, which a plug-in derives from and completes with
// its two list operations; CDownload (102), the download of the updates a
// check offered. One command serves one request: construct, Initialise,
// Execute once, destroy. Failures reach the host through the job-status
// call-back (g_pfnPatchManagerServiceCallBack), on the calling thread.
//
// Everything fetched is verified before it is used: the description library
// is read as data (never loaded as code) and only after its signature and
// signer passed; a package is recorded as downloaded only after its digest
// and signature passed, and counts as downloaded only while its file lies in
// the product's updates folder and matches its Checksum.
#pragma once

#include <string>

#include "PatchCryptography.h"
#include "PatchDownloader.h"
#include "ProductRecords.h"
#include "WinTypes.h"

class IXMLDOMDocument;
class IXMLDOMElement;

#pragma GCC visibility push(default)

class ICommandBase {
public:
    ICommandBase();
    ICommandBase(const ICommandBase&);
    ICommandBase& operator=(const ICommandBase&);

    virtual int Initialise(IDownloader* downloader) = 0;
    virtual ~ICommandBase();
    virtual CProductList* Execute(CProductList* list, int& ok) = 0;
    virtual DWORD GetCommand() = 0;

    // Written by the plug-in before the command runs: when not empty, the
    // command's information and status files lie in this subfolder of the
    // update manager folder.
    std::wstring ComponentWord;
    std::wstring SecondText;  // carried and copied; not used
};

class CCheckUpdates : public ICommandBase {
public:
    CCheckUpdates();
    CCheckUpdates(const CCheckUpdates&);
    CCheckUpdates& operator=(const CCheckUpdates&);
    ~CCheckUpdates() override;

protected:
    // Reads the protocol and creates the signature checker; with no
    // downloader given, creates one for the protocol. 1 ready, 0 failure.
    int Initialise(IDownloader* downloader) override;
    // Fetches and verifies the description library, writes
    // AvailableUpdateInfo.xml and the server's stamp, and answers the list of
    // updates to offer (the caller owns it) or none; ok 0 only when the check
    // could not evaluate at all.
    CProductList* Execute(CProductList* list, int& ok) override;
    DWORD GetCommand() override;
    // The plug-in's: parse the available and the downloaded information
    // files into the two lists (1 when both were parsed).
    virtual int CreateAvailableAndDownloadedProductsList() = 0;
    // 500 HTTP, 501 other, 502 FTP: 1 when a downloader was created.
    virtual int CreateDownloader(int type);
    // The plug-in's: the updates to offer (the caller owns the list); done 1
    // when it ran to its end.
    virtual CProductList* GetAvailablePatchesList(wchar_t* productName, int& done) = 0;

    // The paths of the command; 1 when the settings file, PMClient.xml and
    // the downloaded-information file are there and readable.
    int IsEnvironmentOk();
    void FillProductInfo(CProduct* source, CProduct* target);
    // 1 when the package counts as downloaded: its recorded file lies in the
    // product's updates folder and matches its Checksum (*out: a copy of the
    // downloaded record, the caller's).
    int IsPatchAlreadyDownloaded(std::wstring productKey, std::wstring packageId, int availableVersion,
                                 CPatchInfo** out);
    int IsPatchAlreadyInstalled(CPatchInfo* package);

    IDownloader* m_pDownloader = nullptr;
    CProductList* m_pAvailableList = nullptr;
    CProductList* m_pDownloadedList = nullptr;
    CCryptography* m_pCryptography = nullptr;
    wchar_t m_szPathOnSource[260] = {};
    wchar_t m_szSettingsFilePath[260] = {};
    wchar_t m_szAvailableInfoFilePath[260] = {};
    wchar_t m_szDownloadedInfoFilePath[260] = {};
    int m_bReady = 1;

private:
    int GetXMLResource(const std::wstring& library);
    int IsSignValid(wchar_t* path);
    wchar_t* CalculateExistingFileCheckSum(wchar_t* path);
    int UpdateLastModifiedDateAndTimeInKROSettingINI(DownloadRequestStatus& status);
    int DeleteEntryFromDownloadXMLFile(CPatchInfo* package);
    int DeletePatchInfoFromDownloadXMLFile(IXMLDOMDocument* document, IXMLDOMElement* release, CPatchInfo* package);
};

class CDownload : public ICommandBase {
public:
    CDownload();
    CDownload(const CDownload&);
    CDownload& operator=(const CDownload&);
    ~CDownload() override;

    int Initialise(IDownloader* downloader) override;
    // Downloads every package of the list not yet downloaded and answers the
    // same list with the packages' states; ok is always 1.
    CProductList* Execute(CProductList* list, int& ok) override;

protected:
    DWORD GetCommand() override;
    int IsEnvironmentOk();

public:
    int CreateDownloader(int type);
    int DownloadPatches(CProductList* list);
    // 1 when the file system of the updates folder has Size x 1024 bytes free.
    int CheckDiskSpaceBeforeDownload(CPatchInfo* package);
    // The package's file in the product's updates folder into out (260); 0
    // without an updates folder or for a file name that is not one component.
    int GetPatchFilePath(CPatchInfo* package, wchar_t* out);
    // A new digest text (free it with free()), or null.
    wchar_t* CalculateExistingFileCheckSum(wchar_t* path);
    int IsSignValid(wchar_t* path);
    int UpdateDownloadXMLFile(CPatchInfo* package);
    int InsertPatchInfoToDownloadXMLFile(IXMLDOMDocument* document, IXMLDOMElement* release, CPatchInfo* package);
    int UpdatePatchInfoToDownloadXMLFile(IXMLDOMDocument* document, IXMLDOMElement* release, CPatchInfo* package);
    int UpdateStatusXMLFile(CPatchInfo* package);

protected:
    IDownloader* m_pDownloader = nullptr;
    wchar_t m_szPathOnSource[260] = {};
    wchar_t m_szDownloadedInfoFilePath[260] = {};
    wchar_t m_szStatusFilePath[260] = {};
    wchar_t m_szSettingsFilePath[260] = {};
    wchar_t m_szAvailableInfoFilePath[260] = {};
    int m_bReady = 1;
    CCryptography* m_pCryptography = nullptr;
};

#pragma GCC visibility pop
