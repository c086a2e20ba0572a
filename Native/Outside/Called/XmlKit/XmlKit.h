// XmlKit: turns plain in-memory records into XML text and back, walking them
// by a layout description and a set of conversion rules that the calling
// module carries as resources of its own.
//
// Layout description (root "StructureDescription"): one "JSStruct" (name,
// size) per structure with one "JSStructItem" (name, size, offset, type) per
// field. Types: "ulong", "long", "int", "uint", "ushort", "uchar", "int64",
// "uchar[N]", "wchar_t*", "void*", "S*" (pointer to structure S) and "S"
// (structure S embedded in place).
// Rules (root "ConvertRuleDesc"): "Rules" (name = structure) holding
// "RuleItem"s: "StructArrayPtr" (structname, num, optional ref "S.field" of
// the root record and refvalue), "RelocateStructName" (on the structure's own
// name: structname, ref, refvalue) and "ConvertNameList" (num).
//
// The XML: the root structure's element holds one element per field, named
// exactly after the field, with a bare opening tag (no attributes). Numbers
// are decimal, byte arrays hexadecimal. A null string or pointer leaves its
// element out; a string's text is the element's text; a name list holds one
// "Name" element per name; an embedded structure or a pointer to one holds the
// structure's fields; an array holds one element per member, named after the
// structure it is converted as. A "void*" without rule is not written.
//
// In memory, strings are NUL-terminated wchar_t strings and a name list is
// its names one after the other, each NUL-terminated. A record read back is
// owned by its handle: every string and array of it is freed by
// XmlKitReleaseStruct.
#pragma once

#include "WinTypes.h"

// The resources of the calling module: the NUL-terminated XML text of a
// resource id, or null when the module has none of that id.
using XmlKitResourceFn = const wchar_t* (*)(DWORD id);

constexpr int kXmlKitBufferTooSmall = -10;
constexpr int kXmlKitBadArgument = -1;
constexpr int kXmlKitBadDescription = -2;  // a layout or rule resource missing or malformed
constexpr int kXmlKitBadRecord = -3;       // the record does not fit its description
constexpr int kXmlKitBadText = -4;         // the XML text is not a record of the root structure
constexpr int kXmlKitNoMemory = -5;
constexpr int kXmlKitFileError = -6;  // reading or writing a file failed

extern "C" {

// Writes the XML text of the record (root structure root, recordSize bytes)
// into buffer, *chars being its capacity in characters. 0 with *chars the
// characters written (without the terminator); kXmlKitBufferTooSmall with the
// characters needed (terminator included) in *chars; another negative code.
int XmlKitStructToXmlText(XmlKitResourceFn module, DWORD layoutId, DWORD ruleId, const wchar_t* root,
                          const void* record, DWORD recordSize, wchar_t* buffer, DWORD* chars, DWORD flags);
// The text of the calling thread's last failure (capacity characters, terminated).
int XmlKitGetLastErrorText(wchar_t* buffer, DWORD capacity);
// Writes the text as a file: UTF-16LE with a byte-order mark, owner-only
// (0600), replacing the file as a whole. 0 or kXmlKitFileError.
int XmlKitWriteXmlText(const wchar_t* path, const wchar_t* text, DWORD flags);
// The file's bytes (at most 16 MiB). Without buffer: kXmlKitBufferTooSmall and
// the size in *bytes. With one (capacity *bytes): 0 and *bytes the size read.
int XmlKitReadXmlFile(const wchar_t* path, BYTE* buffer, DWORD* bytes);
// Rebuilds a record of the root structure from XML bytes (UTF-16LE with or
// without byte-order mark, or UTF-8). 0 and a handle that owns the record.
int XmlKitXmlTextToStruct(XmlKitResourceFn module, DWORD layoutId, DWORD ruleId, const wchar_t* root,
                          const BYTE* content, DWORD contentBytes, void** handle);
// The record a handle owns and its size. 0, or kXmlKitBadArgument.
int XmlKitGetStructBuffer(void* handle, void** record, DWORD* size);
// Frees the record and everything it points to. 0.
int XmlKitReleaseStruct(void* handle);

}  // extern "C"
