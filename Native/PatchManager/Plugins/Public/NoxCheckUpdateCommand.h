// CNoxCheckUpdateCommand: the plug-in's check for new updates. The core
// library's CCheckUpdates fetches and verifies the update description and
// writes the status file; this class reads the two update information files
// into product lists and chooses, from what is available, the packages to
// offer: those of a release PMProductCodes.xml lists that are not yet
// downloaded. One request thread uses an object, once.
#pragma once

#include "PatchCommand.h"
#include "ProductRecords.h"
#include "XmlHelpers.h"

#pragma GCC visibility push(default)

class CNoxCheckUpdateCommand : public CCheckUpdates {
public:
    CNoxCheckUpdateCommand();
    CNoxCheckUpdateCommand(const CNoxCheckUpdateCommand&);
    CNoxCheckUpdateCommand& operator=(const CNoxCheckUpdateCommand&);
    ~CNoxCheckUpdateCommand() override;

    // 1 when the environment is usable (the core library then prepares its part), else 0.
    int Initialise(IDownloader* downloader) override;
    // Reads the available and the downloaded information file: 1 both read, 0 not.
    int CreateAvailableAndDownloadedProductsList() override;
    // The updates to offer (owned by the caller), or null; done 1 when the
    // choice ran to its end.
    CProductList* GetAvailablePatchesList(wchar_t* productName, int& done) override;

    // An update information file as a list (owned by the caller). ok 1 with a
    // list: products found; ok 1 without: none found or no path; ok 0: failure.
    CProductList* ParseXmlFile(const wchar_t* path, int& ok);
    // The packages of a release element into the product: 1, or 0 when a
    // package lacks one of the package attributes.
    int BuildPatchInfo(IXMLDOMNode* release, CProduct* product);
    // The components of a Components element into the package: 1, or 0 when memory fails.
    int BuildComponentInfo(IXMLDOMNode* components, CPatchInfo* patch);
    // 1 when the installed update of the package's Id is at least its version.
    int IsPatchAlreadyInstalled(CPatchInfo* patch);
    // Marks the list's packages that count as downloaded (their recorded file
    // is intact), so that a download passes them over: 1, or 0 when the
    // downloaded-information file cannot be read. Needs a ready command.
    int MarkDownloadedPackages(CProductList* list);

protected:
    int m_iEnvironmentOk = 0;
};

#pragma GCC visibility pop
