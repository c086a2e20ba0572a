// CloudSessionContext: what one cloud session hands to the components of its
// file-system instance: the account's cloud object, error cache and
// statistics, the library log, the session's bandwidth throttle, the
// library's immediate-delete switch, the provider token and the settings it
// reads once. The record owns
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
    // Misc/CompressionLevel of the configuration as read when the session
    // began (0: not set); -1: read at each use. A change waits for the next session.
    int compressionLevel = -1;
};
