// CCloudStats: transfer statistics of one account. Numbers are collected in
// memory by the chunk pipeline and the directory objects; every change of
// the stored size merges them into the account's statistics file
// <Stats>\<provider token>.stat:
//
//   u32 entry count N, then N entries in ascending order of the key:
//     string key (the provider's unique account name)
//     i64 uploaded bytes, i64 actual uploaded bytes, double average upload rate,
//     i64 downloaded bytes, i64 actual downloaded bytes, double average download rate,
//     i64 stored size change
//
// Rates are kilobits per second; each sample is folded into the running
// average with weight one half. Statistics are collected only when
// [VTQ_CONFIG] DisableStats of VTQConfig.ini is 0 (default 1).
//
// The merge writes a new file beside the old one, syncs it and renames it
// over the old one, so a reader sees the old or the new file whole. Every
// read or write of a statistics file holds the named mutex "STATS_MUTEX".
//
// THREAD SAFETY: the collecting operations serialise on the object's lock;
// lock order: the named mutex, then the object's lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "Helpers/CloudHelpers.h"

class CCloudObject;
class CFileStream;
class CGLLog;
class IProxySettingsSource;
struct CCloudProviderRecord;

struct StatsRecord {
    int64_t uploadedBytes = 0;
    int64_t actualUploadedBytes = 0;
    double averageUploadRate = 0;
    int64_t downloadedBytes = 0;
    int64_t actualDownloadedBytes = 0;
    double averageDownloadRate = 0;
    int64_t storedSizeChange = 0;

    void Clear() { *this = StatsRecord(); }
};

using StatsMap = std::map<std::wstring, StatsRecord>;

class CCloudStats {
public:
    CCloudStats();
    ~CCloudStats();
    CCloudStats(const CCloudStats&) = delete;
    CCloudStats& operator=(const CCloudStats&) = delete;

    // Binds the account's plug-in (for actual sizes and its unique account
    // name) and reads DisableStats. Always 0; without a plug-in the
    // statistics stay disabled.
    int Init(IProxySettingsSource* proxySource, const std::wstring& providerToken, const CCloudProviderRecord& record);
    // Releases the plug-in and the collected numbers.
    void Release();

    // Collecting; 0. Nothing happens while disabled or for 0 bytes.
    int AddUploaded(int64_t bytes, double milliseconds);
    int AddDownloaded(int64_t bytes, double milliseconds);
    int AddActualUploaded(int64_t bytes, double milliseconds);
    int AddActualDownloaded(int64_t bytes, double milliseconds);
    // Adds to the stored size change (any sign) and merges into the file. 0.
    int AddStoredBytes(int64_t change);

    // The file's entry of the account: 0 (an account without an entry
    // leaves the record as it was); 410.
    static int GetAccountStats(const std::wstring& providerToken, IProxySettingsSource* proxySource,
                               const CCloudProviderRecord& record, std::wstring* uniqueAccountName, StatsRecord* out);
    // The provider's total stored size: the Init failure, the mapped size
    // result, or 410.
    static int QueryAccountSize(IProxySettingsSource* proxySource, const CCloudProviderRecord& record,
                                std::wstring* uniqueAccountName, uint64_t* size);
    static void DeleteStatsFile(const std::wstring& providerToken);
    static std::wstring GetStatsFilePath(const std::wstring& providerToken);
    // -554 at the first failing read (the entries read so far stay in map).
    static int ReadStatsFile(CFileStream* stream, StatsMap* map);
    static int WriteStatsFile(CFileStream* stream, const StatsMap& map);
    // The rate of one transfer, kilobits per second.
    static double RateOf(int64_t bytes, double milliseconds);

    bool IsDisabled() const { return m_disabled != 0; }
    const std::wstring& GetUniqueAccountName() const { return m_uniqueAccountName; }
    // A copy of the numbers collected since the last merge.
    StatsRecord GetCollected();

    // Merges the collected numbers into the statistics file.
    void UpdateInLocalFile();

private:
    static void Fold(double rate, double* average);
    // Adds a transfer to the collected total and folds its rate into the
    // average; asStored: the size the store counts for the bytes instead.
    int AddTransfer(int64_t bytes, double milliseconds, int64_t StatsRecord::*total, double StatsRecord::*average,
                    bool asStored);

    std::unique_ptr<CCloudObject> m_cloudObject;
    std::unique_ptr<StatsRecord> m_collected;
    std::wstring m_fileName;
    std::wstring m_providerToken;
    std::wstring m_uniqueAccountName;
    CGLLog* m_log = nullptr;
    CLockObject m_lock;
    uint32_t m_disabled = 1;
};
