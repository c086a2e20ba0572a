// The product folder of the path on source and the status file's path.
#pragma once

#include <string>

namespace patch {

// First form: the last "/"-separated part of the path on source (empty when
// there is none, or when it is not one path component).
void GetProductFolderFromPathOnSource(const std::wstring& pathOnSource, std::wstring& folder);
// The same; false (folder empty) when the last part is not one path component.
bool ProductFolderFirstForm(const std::wstring& pathOnSource, std::wstring* folder);
// Second form: the text after the last "/" (one trailing "/" removed); 0 when
// there is no "/" or it comes first, or the text is not one path component.
int ParseVantorAppNameFromPMClient(wchar_t* out);
// Appends update manager folder + product folder (second form) + "\Status.xml" to out.
int GetStatusXmlFilePath(wchar_t* out);

}  // namespace patch
