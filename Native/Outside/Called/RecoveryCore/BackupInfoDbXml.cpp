// The backup information database file (BackupInfoDbXml.h) on libxml2.

#include "BackupInfoDbXml.h"

#include <algorithm>
#include <cwchar>
#include <new>
#include <tuple>

#include "DbFileXml.h"
#include "Errors.h"
#include "ExportGuard.h"
#include "Files.h"
#include "Text.h"
#include "Xml.h"

#pragma GCC visibility pop

namespace {

using plat::xml::AddElement;
using plat::xml::AddNumberAttribute;
using plat::xml::DocPtr;
using plat::xml::GetAttribute;
using plat::xml::IsElement;
using plat::xml::X;

constexpr const char* kRoot = "BackupInfoDB";
constexpr const char* kYear = "Year";
constexpr const char* kMonth = "Month";
constexpr const char* kDay = "Day";
constexpr const char* kItem = "Item";
constexpr const char* kValue = "Value";
constexpr const char* kRemembered = "RememberedSessNo";

using NumberField = recovery_core::NumberField<BackupInfoDbItem>;
using TextField = recovery_core::TextField<BackupInfoDbItem>;

// Attribute names of <Item>, in the item's field order.
constexpr NumberField kNumberFields[] = {
    {"Hour", &BackupInfoDbItem::Hour},
    {"Minute", &BackupInfoDbItem::Minute},
    {"Second", &BackupInfoDbItem::Second},
    {"Year", &BackupInfoDbItem::Year},
    {"Month", &BackupInfoDbItem::Month},
    {"Day", &BackupInfoDbItem::Day},
    {"ShownHour", &BackupInfoDbItem::ShownHour},
    {"ShownMinute", &BackupInfoDbItem::ShownMinute},
    {"ShownSecond", &BackupInfoDbItem::ShownSecond},
    {"ShownYear", &BackupInfoDbItem::ShownYear},
    {"ShownMonth", &BackupInfoDbItem::ShownMonth},
    {"ShownDay", &BackupInfoDbItem::ShownDay},
    {"JobNumber", &BackupInfoDbItem::JobNumber},
    {"BackupKind", &BackupInfoDbItem::BackupKind},
    {"JobStatus", &BackupInfoDbItem::JobStatus},
    {"FullMachine", &BackupInfoDbItem::FullMachine},
    {"BMRFlag", &BackupInfoDbItem::BmrFlag},
    {"CatalogState", &BackupInfoDbItem::CatalogState},
    {"BackupSetFlag", &BackupInfoDbItem::BackupSetFlag},
    {"VersionMajor", &BackupInfoDbItem::VersionMajor},
    {"VersionMinor", &BackupInfoDbItem::VersionMinor},
    {"CopyHour", &BackupInfoDbItem::CopyHour},
    {"CopyMinute", &BackupInfoDbItem::CopyMinute},
    {"CopySecond", &BackupInfoDbItem::CopySecond},
    {"CopyYear", &BackupInfoDbItem::CopyYear},
    {"CopyMonth", &BackupInfoDbItem::CopyMonth},
    {"CopyDay", &BackupInfoDbItem::CopyDay},
};
constexpr TextField kTextFields[] = {
    {"SessPath", &BackupInfoDbItem::RelativeSessionPath},
    {"SessNo", &BackupInfoDbItem::SessionNumber},
    {"SessGuid", &BackupInfoDbItem::SessionGuid},
    {"DataSizeKB", &BackupInfoDbItem::DataSize},
    {"CatalogSizeB", &BackupInfoDbItem::CatalogSize},
    {"TransferDataSizeKB", &BackupInfoDbItem::TransferSize},
    {"BackupName", &BackupInfoDbItem::BackupName},
    {"CompressType", &BackupInfoDbItem::CompressType},
    {"DestFolder", &BackupInfoDbItem::DestinationFolder},
    {"EncryptType", &BackupInfoDbItem::EncryptType},
    {"EncryptPasswordHash", &BackupInfoDbItem::EncryptPasswordHash},
};
static_assert(std::size(kNumberFields) == 27 && std::size(kTextFields) == 11);

// A number's leading digits (saturating at 32 bits); 0 without any.
uint32_t AttrText32(const std::wstring& text) {
    return static_cast<uint32_t>(plat::xml::ParseUnsignedValue(text, 0xFFFFFFFFull));
}

uint32_t AttrU32(const xmlNode* node, const char* name) { return AttrText32(GetAttribute(node, name)); }

// "YYYY-MM-DD" or "M/D/YYYY", and "HH:MM:SS"; false when out of range.
bool ParseStamp(const std::wstring& date, const std::wstring& time, uint32_t v[6]) {
    unsigned a = 0, b = 0, c = 0, h = 0, mi = 0, s = 0;
    unsigned y, mo, d;
    wchar_t tail = 0;
    if (std::swscanf(date.c_str(), L"%u-%u-%u%lc", &a, &b, &c, &tail) == 3) {
        y = a, mo = b, d = c;
    } else if (std::swscanf(date.c_str(), L"%u/%u/%u%lc", &a, &b, &c, &tail) == 3) {
        mo = a, d = b, y = c;
    } else {
        return false;
    }
    if (std::swscanf(time.c_str(), L"%u:%u:%u%lc", &h, &mi, &s, &tail) != 3) return false;
    if (y == 0 || y > 9999 || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return false;
    v[0] = y, v[1] = mo, v[2] = d, v[3] = h, v[4] = mi, v[5] = s;
    return true;
}

uint32_t KindOf(const std::wstring& type) {
    if (plat::EqualsNoCase(type, L"Full")) return kBackupKindFull;
    if (plat::EqualsNoCase(type, L"Resync")) return kBackupKindResync;
    return kBackupKindIncremental;
}

uint32_t StatusOf(const std::wstring& status) {
    if (plat::EqualsNoCase(status, L"Finished")) return kDbJobFinished;
    if (plat::EqualsNoCase(status, L"Crashed")) return kDbJobCrashed;
    if (plat::EqualsNoCase(status, L"Canceled") || plat::EqualsNoCase(status, L"Cancelled")) return kDbJobCanceled;
    if (plat::EqualsNoCase(status, L"Active")) return kDbJobActive;
    return kDbJobFailed;
}

uint32_t CatalogStateOf(const BackupInfoItem& detail) {
    for (const BackupInfoRootItem& it : detail.RootItems)
        if (!it.CatalogFile.empty())
            return plat::EqualsNoCase(it.CatalogFile, L"$FAILED$") ? kDbCatalogFailed : kDbCatalogDone;
    return kDbCatalogNone;
}

// The number of the path's last component when it is "S" and ten digits.
bool SessionNumberOfPath(const std::wstring& path, uint32_t* number) {
    std::wstring p = path;
    while (!p.empty() && (p.back() == L'\\' || p.back() == L'/')) p.pop_back();
    const size_t cut = p.find_last_of(L"\\/");
    const std::wstring name = cut == std::wstring::npos ? p : p.substr(cut + 1);
    if (name.size() != 11 || (name[0] != L'S' && name[0] != L's')) return false;
    uint64_t v = 0;
    for (size_t i = 1; i < name.size(); ++i) {
        if (name[i] < L'0' || name[i] > L'9') return false;
        v = v * 10 + static_cast<uint64_t>(name[i] - L'0');
    }
    if (v > 0xFFFFFFFFull) return false;
    *number = static_cast<uint32_t>(v);
    return true;
}

template <typename Level, typename Key>
Level& FindOrInsert(std::vector<Level>& levels, uint32_t number, Key key) {
    auto it = std::find_if(levels.begin(), levels.end(), [&](const Level& l) { return l.*key >= number; });
    if (it != levels.end() && (*it).*key == number) return *it;
    Level level{};
    level.*key = number;
    return *levels.insert(it, std::move(level));
}

void FileItem(BackupInfoDb& db, uint32_t year, uint32_t month, uint32_t day, BackupInfoDbItem item) {
    BackupInfoDbYear& y = FindOrInsert(db.Years, year, &BackupInfoDbYear::Year);
    BackupInfoDbMonth& m = FindOrInsert(y.Months, month, &BackupInfoDbMonth::Month);
    BackupInfoDbDay& d = FindOrInsert(m.Days, day, &BackupInfoDbDay::Day);
    const auto key = [](const BackupInfoDbItem& i) { return std::make_tuple(i.Hour, i.Minute, i.Second); };
    // Sessions written within one second share the time: the item of the
    // same session is replaced, another session's stays and the new item
    // goes after those of that time.
    auto it =
        std::find_if(d.Items.begin(), d.Items.end(), [&](const BackupInfoDbItem& i) { return key(i) >= key(item); });
    for (; it != d.Items.end() && key(*it) == key(item); ++it)
        if (plat::SamePathNoCase(it->RelativeSessionPath, item.RelativeSessionPath)) {
            *it = std::move(item);
            return;
        }
    d.Items.insert(it, std::move(item));
}

DocPtr BuildDocument(const BackupInfoDb& db) {
    xmlNode* root = nullptr;
    DocPtr doc = recovery_core::NewDocument(kRoot, &root);
    AddNumberAttribute(root, kRemembered, db.RememberedSessionNumber);
    for (const BackupInfoDbYear& y : db.Years) {
        xmlNode* yn = AddElement(root, kYear);
        AddNumberAttribute(yn, kValue, y.Year);
        for (const BackupInfoDbMonth& m : y.Months) {
            xmlNode* mn = AddElement(yn, kMonth);
            AddNumberAttribute(mn, kValue, m.Month);
            for (const BackupInfoDbDay& d : m.Days) {
                xmlNode* dn = AddElement(mn, kDay);
                AddNumberAttribute(dn, kValue, d.Day);
                for (const BackupInfoDbItem& item : d.Items) {
                    xmlNode* in = AddElement(dn, kItem);
                    recovery_core::WriteFields(in, item, kNumberFields, kTextFields);
                }
            }
        }
    }
    return doc;
}

template <typename Fn>
void ForChildren(const xmlNode* parent, const char* name, Fn fn) {
    for (const xmlNode* c = parent->children; c; c = c->next)
        if (IsElement(c, name)) fn(c);
}

}  // namespace

extern "C" DWORD AddBackupInfoToDb(const BackupInfoRecord* record, const std::wstring* relativePath,
                                   BackupInfoDb* database) {
    return plat::GuardCode(plat::kSilentExports, [&]() -> DWORD {
        if (!record || !relativePath || !database) return ERROR_INVALID_PARAMETER;
        uint32_t stamp[6];
        if (!ParseStamp(record->TimeStamp.Date, record->TimeStamp.Time, stamp)) return ERROR_INVALID_DATA;
        const BackupInfoItem& d = record->BackupDetail;
        BackupInfoDbItem item;
        item.Hour = item.ShownHour = stamp[3];
        item.Minute = item.ShownMinute = stamp[4];
        item.Second = item.ShownSecond = stamp[5];
        item.ShownYear = stamp[0];
        item.ShownMonth = stamp[1];
        item.ShownDay = stamp[2];
        item.JobNumber = static_cast<uint32_t>(plat::xml::ParseUnsignedValue(d.JobID, 0xFFFFFFFFull));
        item.BackupKind = KindOf(d.BackupType);
        item.JobStatus = StatusOf(record->BackupStatus.Status);
        item.FullMachine = d.IsFullMachine;
        item.BmrFlag = d.BMRFlag;
        item.CatalogState = CatalogStateOf(d);
        item.BackupSetFlag = d.BackupSetFlag;
        item.RelativeSessionPath = *relativePath;
        uint32_t number = 0;
        item.SessionNumber = SessionNumberOfPath(*relativePath, &number) ? std::to_wstring(number) : d.ID;
        item.SessionGuid = d.SessGuid;
        item.DataSize = d.DataSizeKB;
        item.CatalogSize = d.CatalogSizeB;
        item.TransferSize = d.TransferDataSizeKB;
        item.BackupName = record->BackupName;
        item.CompressType = d.CompressType;
        item.EncryptType = d.EncryptType;
        item.EncryptPasswordHash = d.EncryptPasswordHash;
        // "major.minor"; a version without a minor part gives its number for both.
        const size_t dot = record->Version.find(L'.');
        item.VersionMajor = AttrText32(record->Version.substr(0, dot));
        item.VersionMinor = dot == std::wstring::npos ? item.VersionMajor : AttrText32(record->Version.substr(dot + 1));
        uint32_t copied[6];
        if (ParseStamp(record->TimeStamp.CopyDate, record->TimeStamp.CopyTime, copied)) {
            item.CopyYear = copied[0];
            item.CopyMonth = copied[1];
            item.CopyDay = copied[2];
            item.CopyHour = copied[3];
            item.CopyMinute = copied[4];
            item.CopySecond = copied[5];
        }
        FileItem(*database, stamp[0], stamp[1], stamp[2], std::move(item));
        return ERROR_SUCCESS;
    });
}

extern "C" DWORD WriteBackupInfoDb(const wchar_t* folder, const BackupInfoDb* database) {
    return plat::GuardCode(plat::kSilentExports, [&]() -> DWORD {
        if (!folder || !*folder || !database) return ERROR_INVALID_PARAMETER;
        plat::xml::InitParser();
        DocPtr doc = BuildDocument(*database);
        return plat::WriteFileAtomic(plat::JoinPath(folder, kBackupInfoDbFileName), plat::xml::DumpDocument(doc.get()));
    });
}

extern "C" DWORD ReadBackupInfoDb(const wchar_t* folder, BackupInfoDb* database) {
    return plat::GuardCode(plat::kSilentExports, [&]() -> DWORD {
        if (!folder || !*folder || !database) return ERROR_INVALID_PARAMETER;
        DocPtr doc;
        const DWORD rc = recovery_core::ReadXmlFile(plat::JoinPath(folder, kBackupInfoDbFileName),
                                                    kMaxBackupInfoDbFileSize, kRoot, &doc);
        if (rc) return rc;
        const xmlNode* root = xmlDocGetRootElement(doc.get());
        BackupInfoDb read = *database;
        read.RememberedSessionNumber = AttrU32(root, kRemembered);
        ForChildren(root, kYear, [&](const xmlNode* yn) {
            ForChildren(yn, kMonth, [&](const xmlNode* mn) {
                ForChildren(mn, kDay, [&](const xmlNode* dn) {
                    ForChildren(dn, kItem, [&](const xmlNode* in) {
                        BackupInfoDbItem item;
                        recovery_core::ReadFields(in, item, kNumberFields, kTextFields);
                        // Items of several folders may share a date and time: append, never replace.
                        BackupInfoDbYear& y = FindOrInsert(read.Years, AttrU32(yn, kValue), &BackupInfoDbYear::Year);
                        BackupInfoDbMonth& m = FindOrInsert(y.Months, AttrU32(mn, kValue), &BackupInfoDbMonth::Month);
                        FindOrInsert(m.Days, AttrU32(dn, kValue), &BackupInfoDbDay::Day)
                            .Items.push_back(std::move(item));
                    });
                });
            });
        });
        *database = std::move(read);
        return ERROR_SUCCESS;
    });
}

extern "C" DWORD UpdateAdrConfigureBackupType(const wchar_t* sessionFolder, const wchar_t* backupKind) {
    return plat::GuardCode(plat::kSilentExports, [&]() -> DWORD {
        if (!sessionFolder || !*sessionFolder || !backupKind) return ERROR_INVALID_PARAMETER;
        const std::wstring path = plat::JoinPath(sessionFolder, L"AdrConfigure.xml");
        DocPtr doc;
        const DWORD rc = recovery_core::ReadXmlFile(path, kMaxBackupInfoDbFileSize, nullptr, &doc);
        if (rc) return rc;
        xmlNode* root = xmlDocGetRootElement(doc.get());
        if (!root) return ERROR_INVALID_DATA;
        plat::xml::Check(xmlSetProp(root, X("BackupType"), X(plat::xml::XmlUtf8(backupKind))));
        return plat::WriteFileAtomic(path, plat::xml::DumpDocument(doc.get()));
    });
}
