// CloudSessionContext: what one cloud session hands to the components of its
// file-system instance: the account's cloud object, error cache and
// statistics, the library log, the session's bandwidth throttle, the
// library's immediate-delete switch and the provider token. The record owns
// none of the pointers; a copy copies them.
#pragma once

#include <cstdint>
#include <string>

class CCloudObject;
class CCloudErrorManagement;
class CCloudStats;
class CGLLog;
class CBandwidthThrottle;

struct CloudSessionContext {
    CCloudObject* cloudObject = nullptr;
    CCloudErrorManagement* errorCache = nullptr;
    CCloudStats* stats = nullptr;
    CGLLog* log = nullptr;
    CBandwidthThrottle* throttle = nullptr;
    uint8_t* immediateDelete = nullptr;
    std::wstring providerToken;
};
