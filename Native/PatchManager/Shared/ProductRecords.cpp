#include "ProductRecords.h"

#include <cwchar>
#include <cwctype>
#include <utility>

namespace {

// The C library's wide-text-to-integer rule: leading white space, a sign,
// the digits up to the first other character; 0 without digits. Values
// beyond 32 bits are held at the nearest end rather than wrapped.
int32_t ToInt(const wchar_t* value) {
    if (!value) return 0;
    const long long v = std::wcstoll(value, nullptr, 10);
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

bool Is(const wchar_t* a, const wchar_t* b) { return std::wcscmp(a, b) == 0; }

// "1" and "0" set the flag; other texts leave it.
void SetFlag(int32_t& field, const wchar_t* value) {
    if (Is(value, L"1")) field = 1;
    if (Is(value, L"0")) field = 0;
}

// "1", "0" and "-1" set the state; other texts leave it.
void SetState(int32_t& field, const wchar_t* value) {
    SetFlag(field, value);
    if (Is(value, L"-1")) field = -1;
}

template <class Map>
void DestroyAll(Map& map) {
    while (!map.empty()) {
        auto first = map.begin();
        auto* object = first->second;
        map.erase(first);
        delete object;
    }
}

// Stores object under key, destroying one stored there before.
template <class Map, class T>
void Replace(Map& map, const std::wstring& key, T* object) {
    auto found = map.find(key);
    if (found != map.end()) {
        T* old = found->second;
        map.erase(found);
        delete old;
    }
    try {
        map.emplace(key, object);
    } catch (...) {
        delete object;
        throw;
    }
}

}  // namespace

namespace {

// A character as its UTF-16 code units, the first in the high half: the
// order of these values is the order of the units.
uint32_t Units(wchar_t c) {
    const auto v = static_cast<uint32_t>(std::char_traits<wchar_t>::to_int_type(c));
    if (v < 0x10000) return v << 16;
    const uint32_t u = v - 0x10000;
    return ((0xD800 + (u >> 10)) << 16) | (0xDC00 + (u & 0x3FF));
}

}  // namespace

bool RecordKeyLess::operator()(const std::wstring& a, const std::wstring& b) const {
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        const uint32_t x = Units(a[i]);
        const uint32_t y = Units(b[i]);
        if (x != y) return x < y;
    }
    return a.size() < b.size();
}

void CopyRecordText(wchar_t* field, size_t width, const wchar_t* value) {
    if (!width) return;
    size_t n = value ? std::wcslen(value) : 0;
    if (n > width - 1) n = width - 1;
    if (n) std::wmemcpy(field, value, n);
    field[n] = L'\0';
}

CPatchInfo::CPatchInfo() { Reset(); }

CPatchInfo::CPatchInfo(const CPatchInfo& other)
    : PatchProductID(other.PatchProductID),
      Id(other.Id),
      Size(other.Size),
      UpdateVersionNumber(other.UpdateVersionNumber),
      LastRebootableUpdateVersion(other.LastRebootableUpdateVersion),
      RebootRequired(other.RebootRequired),
      AlreadyDownloaded(other.AlreadyDownloaded),
      AvailableStatus(other.AvailableStatus),
      DownloadStatus(other.DownloadStatus) {
    CopyRecordText(PatchProductName, other.PatchProductName);
    CopyRecordText(PatchMajorVersion, other.PatchMajorVersion);
    CopyRecordText(PatchMinorVersion, other.PatchMinorVersion);
    CopyRecordText(PatchServicePack, other.PatchServicePack);
    CopyRecordText(Update, other.Update);
    CopyRecordText(Path, other.Path);
    CopyRecordText(UpdateBuild, other.UpdateBuild);
    CopyRecordText(PublishedDate, other.PublishedDate);
    CopyRecordText(UpdateDownloadedDateTime, other.UpdateDownloadedDateTime);
    CopyRecordText(Downloadedlocation, other.Downloadedlocation);
    CopyRecordText(Desc, other.Desc);
    CopyRecordText(Checksum, other.Checksum);
    CopyRecordText(UpdateURL, other.UpdateURL);
    CopyRecordText(ErrorMessage, other.ErrorMessage);
    try {
        for (const auto& [key, component] : other.Components_) AddComponent(new CComponentInfo(*component));
    } catch (...) {
        DestroyAll(Components_);
        throw;
    }
}

CPatchInfo::~CPatchInfo() { DestroyAll(Components_); }

void CPatchInfo::Reset() {
    PatchProductID.clear();
    Id.clear();
    for (wchar_t* field :
         {PatchProductName, PatchMajorVersion, PatchMinorVersion, PatchServicePack, Update, Path, UpdateBuild,
          PublishedDate, UpdateDownloadedDateTime, Downloadedlocation, Desc, Checksum, UpdateURL, ErrorMessage})
        field[0] = L'\0';
    Size = UpdateVersionNumber = LastRebootableUpdateVersion = RebootRequired = AlreadyDownloaded = 0;
}

void CPatchInfo::SetAttribute(const wchar_t* key, const wchar_t* value) {
    if (!key || !value) return;
    if (Is(key, L"PatchProductID"))
        PatchProductID += value;
    else if (Is(key, L"PatchProductName"))
        CopyRecordText(PatchProductName, value);
    else if (Is(key, L"PatchMajorVersion"))
        CopyRecordText(PatchMajorVersion, value);
    else if (Is(key, L"PatchMinorVersion"))
        CopyRecordText(PatchMinorVersion, value);
    else if (Is(key, L"PatchServicePack"))
        CopyRecordText(PatchServicePack, value);
    else if (Is(key, L"Id"))
        Id += value;
    else if (Is(key, L"PublishedDate"))
        CopyRecordText(PublishedDate, value);
    else if (Is(key, L"Desc"))
        CopyRecordText(Desc, value);
    else if (Is(key, L"UpdateDownloadedDateTime"))
        CopyRecordText(UpdateDownloadedDateTime, value);
    else if (Is(key, L"Path"))
        CopyRecordText(Path, value);
    else if (Is(key, L"Downloadedlocation"))
        CopyRecordText(Downloadedlocation, value);
    else if (Is(key, L"Update"))
        CopyRecordText(Update, value);
    else if (Is(key, L"UpdateURL"))
        CopyRecordText(UpdateURL, value);
    else if (Is(key, L"RebootRequired"))
        SetFlag(RebootRequired, value);
    else if (Is(key, L"AlreadyDownloaded"))
        SetFlag(AlreadyDownloaded, value);
    else if (Is(key, L"Size"))
        Size = ToInt(value);
    else if (Is(key, L"Checksum"))
        CopyRecordText(Checksum, value);
    else if (Is(key, L"ErrorMessage"))
        CopyRecordText(ErrorMessage, value);
    else if (Is(key, L"AvailableStatus"))
        SetState(AvailableStatus, value);
    else if (Is(key, L"DownloadStatus"))
        SetState(DownloadStatus, value);
    else if (Is(key, L"UpdateBuild"))
        CopyRecordText(UpdateBuild, value);
    else if (Is(key, L"UpdateVersionNumber"))
        UpdateVersionNumber = ToInt(value);
    else if (Is(key, L"LastRebootableUpdateVersion"))
        LastRebootableUpdateVersion = ToInt(value);
}

void CPatchInfo::AddComponent(CComponentInfo* component) {
    if (!component) return;
    const std::wstring key = component->ShortName;
    Replace(Components_, key, component);
}

CProduct::CProduct(const CProduct& other) : ProductID(other.ProductID) {
    CopyRecordText(Name, other.Name);
    CopyRecordText(MajorVersion, other.MajorVersion);
    CopyRecordText(MinorVersion, other.MinorVersion);
    CopyRecordText(ServicePack, other.ServicePack);
    try {
        for (const auto& [key, patch] : other.Patches_) AddPatchInfo(new CPatchInfo(*patch));
    } catch (...) {
        DestroyAll(Patches_);
        throw;
    }
}

CProduct::~CProduct() { DestroyAll(Patches_); }

void CProduct::SetAttribute(const wchar_t* key, const wchar_t* value) {
    if (!key || !value) return;
    if (Is(key, L"Name"))
        CopyRecordText(Name, value);
    else if (Is(key, L"MajorVersion"))
        CopyRecordText(MajorVersion, value);
    else if (Is(key, L"MinorVersion"))
        CopyRecordText(MinorVersion, value);
    else if (Is(key, L"ProductID"))
        ProductID += value;
    else if (Is(key, L"ServicePack"))
        CopyRecordText(ServicePack, value);
}

void CProduct::AddPatchInfo(CPatchInfo* patch) {
    if (!patch) return;
    const std::wstring key = patch->Id;
    Replace(Patches_, key, patch);
}

CProductList::~CProductList() { DestroyAll(Products_); }

int CProductList::AddProduct(CProduct* product) {
    if (!product) return 1;
    const std::wstring key = product->ProductID;
    if (Products_.count(key)) {
        delete product;
        return 1;
    }
    try {
        Products_.emplace(key, product);
    } catch (...) {
        delete product;
        throw;
    }
    return 1;
}

CProduct* CProductList::Find(const std::wstring& productId) const {
    auto found = Products_.find(productId);
    return found == Products_.end() ? nullptr : found->second;
}

std::wstring MakeProductID(const std::wstring& managedProductId, const std::wstring& major, const std::wstring& minor,
                           const std::wstring& servicePack) {
    return managedProductId + major + minor + servicePack;
}

CProduct* FindRelease(const CProductList& list, const std::wstring& managedProductId, const std::wstring& major,
                      const std::wstring& minor, const std::wstring& servicePack) {
    if (CProduct* found = list.Find(MakeProductID(managedProductId, major, minor, servicePack))) return found;
    if (servicePack.empty()) return list.Find(MakeProductID(managedProductId, major, minor, L"0"));
    if (servicePack == L"0") return list.Find(MakeProductID(managedProductId, major, minor, L""));
    return nullptr;
}

bool SameServicePack(std::wstring_view a, std::wstring_view b) {
    auto none = [](std::wstring_view v) { return v.empty() || v == L"0"; };
    return a == b || (none(a) && none(b));
}
