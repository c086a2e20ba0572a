// The file form of a VM information record (VMInfoXml), shared by the
// history files (Records/VmInfo.h) and the VM-information sync cache.
#pragma once

#include <cstdint>
#include <string>

#include "CoreFuncsRecords.h"
#include "Runtime/XmlParserApi.h"
#include "WinTypes.h"

// The root element of a record's file and of each record of the cache.
inline constexpr const wchar_t* kVmInfoRootName = L"VMInfoXml";

// The VMInfoXml tree of a record, children in the file's order.
XmlParserNode VmInfoToTree(const VMInfoRecord& record);
// Fills the record from a VMInfoXml tree: children matched by name without
// case, unknown ones ignored; members whose elements are missing keep their
// values; a number with empty text reads 0, else its leading decimal digits
// (with a sign); a flag reads 0 for an empty text, else 1 when the number is
// nonzero.
void VmInfoFromTree(const XmlParserNode& root, VMInfoRecord& record);
// The leading decimal number of a text (white space, a sign, digits), held to
// the 32-bit range as the C run time's conversion holds it; 0 without digits.
uint32_t ReadVmInfoNumber(const std::wstring& text);
