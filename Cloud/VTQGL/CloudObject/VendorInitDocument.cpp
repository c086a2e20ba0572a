// The plug-in initialisation document built from a provider record, and
// CCloudObject::Init over it.
//
//   <CloudVendorInitialization><VendorName Name="...">
//     vendor elements, <Credentials><CertificatePath/><CertificatePwd/></Credentials>,
//     <VendorURL/>, <Log><LogLevel/></Log>, <UserName/>, <UserPassword/>
//   </VendorName></CloudVendorInitialization>
// Texts are escaped; no XML declaration.
#include "CloudObject/CloudObject.h"
#include "Globals/CloudGlobals.h"
#include "Helpers/CloudHelpers.h"
#include "Providers/CloudProviderRecord.h"
#include "XmlNode.h"

namespace {

std::wstring Element(const wchar_t* name, const std::wstring& text) {
    return std::wstring(L"<") + name + L">" + XmlEscape(text) + L"</" + name + L">";
}

const wchar_t* VendorName(int vendorType) {
    switch (vendorType) {
        case kVendorAmazonS3: return L"AmazonS3";
        case kVendorAzure:
        case kVendorAzureVariant: return L"Azure";
        case kVendorIronMountain: return L"IronMountain";
        case kVendorFileSystem: return L"FileSystem";
        case kVendorWalrusS3: return L"WalrusS3";
        case kVendorOwnService: return L"VAZizoz";
        default: return nullptr;
    }
}

std::wstring VendorElements(const CCloudProviderRecord& record) {
    const std::wstring rrs = record.DestinationProperties == 1 ? L"1" : L"0";
    switch (record.VendorType) {
        case kVendorAmazonS3:
            return Element(L"BucketName", record.ContainerName) + Element(L"Region", record.Region) +
                   Element(L"RRS", rrs);
        case kVendorAzure:
        case kVendorAzureVariant: return Element(L"ContainerName", record.ContainerName);
        case kVendorFileSystem: {
            int flags = GetConfigInt(L"VTQ_CONFIG", L"NTFSCreationFlags", 1);
            if (flags < 0) flags = 1;
            return Element(L"DestinationPath", L"C:\\Temp") + Element(L"ApplyCreateFileFlags", std::to_wstring(flags));
        }
        case kVendorWalrusS3: {
            int maxPath = GetConfigInt(L"Eucalyptus_Config", L"MaxPathForWalrus", 0);
            if (maxPath < 1) maxPath = 0;
            return Element(L"BucketName", record.ContainerName) + Element(L"Region", record.Region) +
                   Element(L"RRS", rrs) +
                   Element(L"UseOldDecoding", GetConfigInt(L"Eucalyptus_Config", L"UseOldDecode", 0) ? L"1" : L"0") +
                   Element(L"MaxPathForWalrus", std::to_wstring(maxPath)) +
                   Element(L"DoNotverifyObjectForWalrus",
                           GetConfigInt(L"Eucalyptus_Config", L"DoNotverifyObjectForWalrus", 0) ? L"1" : L"0");
        }
        case kVendorOwnService:
            return Element(L"ContainerName", record.ContainerName) + Element(L"Region", record.Region);
        default: return std::wstring();
    }
}

}  // namespace

int CCloudObject::BuildCloudVendorInitXML(const CCloudProviderRecord& record, std::wstring* document) {
    document->clear();
    try {
        std::wstring text = L"<CloudVendorInitialization><VendorName";
        if (const wchar_t* name = VendorName(record.VendorType)) text += std::wstring(L" Name=\"") + name + L"\"";
        text += L">";
        text += VendorElements(record);
        text += L"<Credentials>" + Element(L"CertificatePath", record.CertificatePath) +
                Element(L"CertificatePwd", record.CertificatePassword) + L"</Credentials>";
        text += Element(L"VendorURL", record.VendorURL);
        text += L"<Log>" + Element(L"LogLevel", std::to_wstring(GetDebugLevel())) + L"</Log>";
        text += Element(L"UserName", record.UserName);
        text += Element(L"UserPassword", record.UserPassword);
        text += L"</VendorName></CloudVendorInitialization>";
        *document = std::move(text);
        return 0;
    } catch (...) {
        LogAlways(L"BuildCloudVendorInitXML:Exception");
        return kCloudInternalFailure;
    }
}

int CCloudObject::Init(const CCloudProviderRecord& record) {
    std::wstring document;
    BuildCloudVendorInitXML(record, &document);
    int rc = InitWithDocument(record.VendorType, document);
    // The document holds the account's secrets: it does not outlive the call.
    std::fill(document.begin(), document.end(), L'\0');
    return rc;
}
