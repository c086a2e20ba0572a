// A product's patch status file and the tools' XML: a file is read with its
// encoding found from its byte-order mark (UTF-16LE, UTF-16BE, UTF-8, or the
// ANSI code page without one), its declaration skipped, and the text parsed
// from its root element through the platform's safe parser.
#pragma once

#include <libxml/tree.h>

#include <string>
#include <vector>

#include "WinTypes.h"
#include "Xml.h"

namespace updt {

// What the tools take from the first `Package` element of `Status.xml`.
struct PatchStatusRecord {
    std::wstring downloadedLocation;
    std::wstring updateVersionNumber;
    long availableStatus = 0;
    long downloadStatus = 0;
    long installStatus = 0;
};

// The file's text as UTF-16 code units (zero-terminated) into buffer of
// *size bytes: 0; -10 and the size needed when there is no buffer or it is
// too small; -2 for no path or size; -11 when the file cannot be opened, is
// empty or cannot be read; -9 when the text cannot be converted.
int ReadXmlFileText(const std::wstring& path, char16_t* buffer, DWORD* size);

plat::xml::DocPtr LoadXmlFile(const std::wstring& path);
plat::xml::DocPtr LoadXmlText(const std::wstring& text);

// The first text child of a node (empty when it has none); false when it
// holds more than maxChars - 1 characters.
bool ReadNodeText(const xmlNode* node, size_t maxChars, std::wstring* text);

// 0 and the record (empty for a file without a `Package` element), or 2 when
// the file cannot be loaded as XML.
int ReadPatchStatus(const std::wstring& path, PatchStatusRecord* record);
// Every `Package` element's record in document order: 0, or 2 as above.
int ReadPatchStatusList(const std::wstring& path, std::vector<PatchStatusRecord>* records);
// The record's UpdateVersionNumber as the tools compare it (decimal, unsigned).
unsigned long PatchVersion(const PatchStatusRecord& record);
// The package to install next over the installed version: of the packages
// above it the one of the lowest version (the first of equal ones), so that
// the packages of a release go in order; when none is above it, the first
// package (empty for a file without one). 0, or 2 as above.
int ReadNextPatchStatus(const std::wstring& path, unsigned long installed, PatchStatusRecord* record);

}  // namespace updt
