// The job script file: the job record serialised to UTF-16 XML by the
// layout description, encrypted with the engine's data cipher and stored as
// <install>\QxJobScript-%08u.xml for the job program; and the plain copies
// with every password element masked (the debug copy and the job folder's
// JobScript.xml).
//
// The stored script holds every password of the job: it is created
// owner-only (0600), and so are both plain copies, the debug copy in the
// engine's own folder <install>\QxTemp (0700) rather than a folder any local
// user could create first.
#pragma once

#include <string>
#include <vector>

#include "ArchiveJobScript.h"
#include "CoreApiJobScript.h"
#include "WinTypes.h"

namespace coreapi {

// Console results of SaveJobScript besides 0 and the serialiser's or the
// cipher's codes.
constexpr int kSaveNoThread = -2;
constexpr int kSaveNoMemory = -3;
constexpr int kSaveFileError = -11;

// The names of the elements that hold passwords.
const std::vector<std::wstring>& SecretElementNames();

// Serialises, optionally writes the masked debug copy, and stores the
// encrypted script at path (a Windows path). 0 or the code of the failing
// step; the script never lies on disk unencrypted.
int SaveJobScript(const wchar_t* path, const _QXJOBSCRIPT* record);
// The same for an archive job's record (root "_QXARCHIVEJOBSCRIPT").
int SaveArchiveJobScript(const wchar_t* path, const _QXARCHIVEJOBSCRIPT* record);

// Replaces, in place, the text between every opening tag and the next closing
// tag with '*' characters of the same number. Tags given as ids are not
// supported here (CoreApi carries no string resources for them).
void MaskXmlElementText(std::wstring& text, const std::wstring& openTag, const std::wstring& closeTag);
// Masks every secret element.
void MaskSecrets(std::wstring& text);

// Writes the masked plain copy of the record to path (owner-only). 0 or -1.
int ConvertJobscriptToPlainXml(const wchar_t* path, const _QXJOBSCRIPT* record);
// Reads a plain copy back. 0 with the record (owned by *handle, released by
// ReleaseJobscript), or -1.
int ConvertXmlToJobscript(const wchar_t* path, _QXJOBSCRIPT** record, void** handle);
void ReleaseJobscript(void* handle);

// The serialiser's XML text of the record. 0 or the serialiser's code (its
// error text in *error).
int SerializeJobScript(const _QXJOBSCRIPT* record, std::wstring* text, std::wstring* error);

// Frees (with free) every string and array the record points to and zeroes it.
void FreeJobScriptContents(_QXJOBSCRIPT* record);

// Overwrites a text that held secrets before it is released.
void WipeText(std::wstring& text);

}  // namespace coreapi
