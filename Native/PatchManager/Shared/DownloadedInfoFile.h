// The information file of downloaded updates (AlreadyDownloadedUpdateInfo.xml)
// as the update manager process makes it when it is missing or damaged: in
// its own folder at start-up, and in a product's component subfolder before
// the product's commands first need it. The commands never make it.
#pragma once

// The root's Name of a file made that way: the suite's, which names the
// file of whichever product's folder it lies in.
inline constexpr const wchar_t* kNewDownloadedInfoName = L"ZQ Lumeno Nox";

// Saves, whole, a new file holding only the root Product with Name
// kNewDownloadedInfoName, SchemaVersion "1.0" and an empty Server: 1, or 0
// when it could not be saved (its folder must exist).
int SaveNewDownloadedInfoFile(const wchar_t* path);
