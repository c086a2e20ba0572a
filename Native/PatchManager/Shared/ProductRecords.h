// The product and update package records: CProductList (products by
// ProductID), CProduct (one release of one managed product with its update
// packages by Id), CPatchInfo (one update package with its components by
// ShortName) and CComponentInfo. One definition, compiled into PatchCommands,
// UpdateService and every product plug-in, which hand lists to each other:
// each class has one virtual operation, its destructor, so an object is
// always destroyed by the code of the module that made it.
//
// A container owns what it holds: an object handed to an Add operation
// belongs to the container from then on, stored or not. Keys are ordered code
// unit by code unit (unsigned 16-bit values; a prefix first), case-sensitive.
// Fixed texts hold at most their width - 1 characters; longer values are cut.
// Not thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

// The order of every key of the records.
struct RecordKeyLess {
    bool operator()(const std::wstring& a, const std::wstring& b) const;
};

class CComponentInfo {
public:
    CComponentInfo() = default;
    CComponentInfo(const CComponentInfo& other) = default;
    CComponentInfo& operator=(const CComponentInfo&) = delete;
    virtual ~CComponentInfo() = default;

    wchar_t Name[50] = {};   // display name
    std::wstring ShortName;  // the component's key in its package
};

class CPatchInfo {
public:
    using ComponentMap = std::map<std::wstring, CComponentInfo*, RecordKeyLess>;

    CPatchInfo();
    // A copy with copies of its own components.
    CPatchInfo(const CPatchInfo& other);
    CPatchInfo& operator=(const CPatchInfo&) = delete;
    virtual ~CPatchInfo();

    // Empties the texts and zeroes the numbers; AvailableStatus,
    // DownloadStatus and the components keep their values.
    void Reset();
    // Stores value under one of the file's own 23 keys (exact case); any other
    // key does nothing.
    void SetAttribute(const wchar_t* key, const wchar_t* value);
    // Takes the component; one stored under the same ShortName is destroyed first.
    void AddComponent(CComponentInfo* component);
    const ComponentMap& Components() const { return Components_; }

    std::wstring PatchProductID;
    wchar_t PatchProductName[50] = {};
    wchar_t PatchMajorVersion[10] = {};
    wchar_t PatchMinorVersion[10] = {};
    wchar_t PatchServicePack[10] = {};
    std::wstring Id;
    wchar_t Update[50] = {};
    wchar_t Path[260] = {};
    int32_t Size = 0;
    wchar_t UpdateBuild[260] = {};
    int32_t UpdateVersionNumber = 0;
    int32_t LastRebootableUpdateVersion = 0;
    int32_t RebootRequired = 0;
    wchar_t PublishedDate[50] = {};
    wchar_t UpdateDownloadedDateTime[50] = {};
    wchar_t Downloadedlocation[260] = {};
    wchar_t Desc[250] = {};
    wchar_t Checksum[100] = {};
    wchar_t UpdateURL[2048] = {};
    int32_t AlreadyDownloaded = 0;
    int32_t AvailableStatus = 1;
    int32_t DownloadStatus = -1;
    wchar_t ErrorMessage[260] = {};

private:
    ComponentMap Components_;
};

class CProduct {
public:
    using PatchMap = std::map<std::wstring, CPatchInfo*, RecordKeyLess>;

    CProduct() = default;
    // A copy with copies of its own packages.
    CProduct(const CProduct& other);
    CProduct& operator=(const CProduct&) = delete;
    virtual ~CProduct();

    // "Name", "MajorVersion", "MinorVersion", "ProductID" (appended), "ServicePack".
    void SetAttribute(const wchar_t* key, const wchar_t* value);
    // Takes the package; one stored under the same Id is destroyed first.
    void AddPatchInfo(CPatchInfo* patch);
    const PatchMap& Patches() const { return Patches_; }
    size_t PatchCount() const { return Patches_.size(); }

    wchar_t Name[50] = {};
    std::wstring ProductID;
    wchar_t MajorVersion[10] = {};
    wchar_t MinorVersion[10] = {};
    wchar_t ServicePack[10] = {};

private:
    PatchMap Patches_;
};

class CProductList {
public:
    using ProductMap = std::map<std::wstring, CProduct*, RecordKeyLess>;

    CProductList() = default;
    CProductList(const CProductList&) = delete;
    CProductList& operator=(const CProductList&) = delete;
    virtual ~CProductList();

    // Takes the product. When one with its ProductID is listed already, the
    // list keeps that one and destroys the new one. Answers 1.
    int AddProduct(CProduct* product);
    const ProductMap& Products() const { return Products_; }
    // The product of a ProductID, or null.
    CProduct* Find(const std::wstring& productId) const;
    size_t Count() const { return Products_.size(); }

private:
    ProductMap Products_;
};

// The ProductID of a release: the managed product id followed by the three
// version texts, without separators.
std::wstring MakeProductID(const std::wstring& managedProductId, const std::wstring& major, const std::wstring& minor,
                           const std::wstring& servicePack);
// The list's product of that release, or null; a release without a service
// pack is found under "" and under "0", whichever form its list has.
CProduct* FindRelease(const CProductList& list, const std::wstring& managedProductId, const std::wstring& major,
                      const std::wstring& minor, const std::wstring& servicePack);
// Service packs compared as releases are: exactly, except that "" and "0"
// (no service pack) are the same.
bool SameServicePack(std::wstring_view a, std::wstring_view b);

// Copies value into a fixed text of N characters, cut to N - 1.
void CopyRecordText(wchar_t* field, size_t width, const wchar_t* value);
template <size_t N>
void CopyRecordText(wchar_t (&field)[N], const wchar_t* value) {
    CopyRecordText(field, N, value);
}
