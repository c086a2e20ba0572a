// The file-system marker: an object of fixed name in every container a
// session opens, holding the id of the cloud file system stored there
// (the id names the account's error-cache folder).
//
// 88 bytes, little-endian:
//   0  int32   version 1
//   4  uint32  0xBBDDAACC
//   8  76      the id in UUID text form, UTF-16LE, NUL-terminated, zero-filled
//   84 uint32  0xAACCDDBB
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

constexpr const wchar_t* kFileSystemMarkerName = L"ZQ_VTQFS_C6DCCF63-EC57-45b2-87E7-D9B14B971CA3";
constexpr size_t kFileSystemMarkerSize = 88;
constexpr int kFileSystemMarkerDamaged = 34;

// A new UUID in its 36-character text form.
std::wstring NewUuidText();
// The record of an id (at most 37 units with the NUL fit the field).
void EncodeMarker(const std::wstring& id, uint8_t (&marker)[kFileSystemMarkerSize]);
// 0 and the id; 34 for a record shorter than 88 bytes, another version or
// magic value, or an id that cannot name a folder (empty, a separator, "..").
int DecodeMarker(const uint8_t* bytes, uint64_t size, std::wstring* id);
