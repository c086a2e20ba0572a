// Where a parent disk named by a child's header may lie. A header is data on
// the destination, which other people may be able to write: the parent path it
// records (a full path, a relative path, a VHD parent locator) is followed only
// when it stays inside the destination chain of the child.
#pragma once

#include <string>
#include <vector>

#include "WinTypes.h"

// The folders a parent of imagePath may lie in: the folders of the backup
// destination chain that the image's destination belongs to (the destination
// is the nearest folder above the image that holds a "BackupDev.sig"). An
// image on no destination has the folder two levels above its own folder (the
// destination folder of the usual <destination>\VStore\S<n>\ layout).
class CParentPlace {
public:
    explicit CParentPlace(std::wstring imagePath) : image_(std::move(imagePath)) {}

    // True when candidate lies below one of the folders, with no symbolic
    // link on the way from that folder to it (the candidate's own name is
    // checked by the open, which never follows a link). False otherwise, with
    // the reason in *why. The folders are looked up at the first call.
    bool Holds(const std::wstring& candidate, std::wstring* why);

private:
    enum class Place { Outside, Inside, LinkOnTheWay };
    static Place PlaceIn(const std::string& host, const std::string& folder, std::wstring* why);
    void LookUpFolders();
    void LookUpChain();

    std::wstring image_;
    std::wstring root_;  // the image's destination; empty when it is on none
    bool looked_ = false, chainLooked_ = false;
    std::vector<std::string> folders_;  // host paths, without a trailing separator
};
