// The current product's download folder on the server ("path on source" in
// PMClient.xml), its local updates folder and the paths of the update
// information and status files. Path buffers of 260 characters; 1 success,
// 0 failure. Nothing is cached. A product folder taken from the path on
// source must be one path component; any other is refused.
#pragma once

#pragma GCC visibility push(default)

int GetPathOnSource(wchar_t* out);
// The updates root, ending with a backslash.
int GetPatchesRootPath(wchar_t* out);
// The product updates folder (updates root + "QorAppUpdates\" + product folder + "\").
int GetEncryptedLocalAvailableXMLFilePath(wchar_t* out);
// Append the update manager folder and the information file's name to out;
// 0 for a product other than the current one (out untouched).
int GetAvailablePatchesInfoXmlFilePath(wchar_t* out, wchar_t* product);
int GetDownloadedPatchesInfoXmlFilePath(wchar_t* out, wchar_t* product);
// The first /Product/Release/Package/UpdateVersionNumber of the current
// product's status file.
int GetLatestPatchVerNumFromStatusXml(wchar_t* out);

#pragma GCC visibility pop
