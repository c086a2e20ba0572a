// "SessCfg.ses", the full sessions of one destination folder.
//
// Layout (all numbers little-endian):
//   0    16  kind GUID {BAFD18BD-7530-4FE3-8FE9-22415F86CE09} in its binary form
//   16    4  u32 entry count (written by the writers; readers go by the size)
//   20  512  reserved, zero
//   532 8*n  entries: u32 session number, u32 state (1 full, 0 under merge)
// Entries are sorted by descending session number; a number occurs once.
// The number of entries is (size - 532) / 8, rounded down.
//
// The file is rewritten whole (a temporary file beside it, flushed, renamed
// over it, the folder flushed), so a crash leaves the old or the new list.
#pragma once

#include <string>
#include <vector>

#include "WinTypes.h"

namespace sesskeeper {

inline constexpr const wchar_t* kSessCfgFileName = L"SessCfg.ses";
inline constexpr const wchar_t* kSessCfgLockFileName = L"SessCfgLck";

constexpr GUID kSessCfgKind = {0xBAFD18BD, 0x7530, 0x4FE3, {0x8F, 0xE9, 0x22, 0x41, 0x5F, 0x86, 0xCE, 0x09}};

struct SessCfgHeader {
    GUID Kind;
    uint32_t Count;
    uint8_t Reserved[512];
};
static_assert(sizeof(SessCfgHeader) == 532);

constexpr uint32_t kSessStateUnderMerge = 0;
constexpr uint32_t kSessStateFull = 1;

struct SessCfgEntry {
    uint32_t Session;
    uint32_t State;
    bool operator==(const SessCfgEntry&) const = default;
};
static_assert(sizeof(SessCfgEntry) == 8);

// The whole file for entries (in their order), with the count filled in.
std::string EncodeSessCfg(const std::vector<SessCfgEntry>& entries);

enum class SessCfgForm {
    Valid,     // a header of the right kind; *entries filled
    NoHeader,  // shorter than the header: to be rebuilt
    NotCfg,    // a header of another kind
};
// Reads bytes as the file. Entries come back in descending order with each
// number once (the first of a repeated number counts), whatever order the
// file had them in.
SessCfgForm DecodeSessCfg(const std::string& bytes, std::vector<SessCfgEntry>* entries);

// Puts entry among sorted entries: before the first with a smaller number.
// False (nothing changed) when its number is listed already.
bool InsertSessCfgEntry(std::vector<SessCfgEntry>& entries, SessCfgEntry entry);

}  // namespace sesskeeper
