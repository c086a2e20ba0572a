// The one routine behind every mount export: finds the session disks that
// hold the volume, locks the session, opens the disks through the trampoline
// (or hands their paths to the bus), sends the bus's mount request, sets the
// mount point and checks that a file system appeared. A failed mount takes
// back every step it made: mount point, disk, trampoline session, lock.
#pragma once

#include "VDiskMount.h"
#include "WinTypes.h"

// The sponsor kind's name in the log ("Unknown" for a null record or a kind above 8).
const wchar_t* SponsorName(const VDMountSponsor* sponsor);

DWORD VDMountInternal(const wchar_t* pszRootFolder, const wchar_t* UserName, const wchar_t* Password, DWORD dwSessNo,
                      const BYTE* pSessionKey, const wchar_t* VolumeName, BYTE ReadOnly, const VDMountSponsor* sponsor,
                      const wchar_t* pszMountName, wchar_t* pszVolumeID, DWORD volumeIdSize);

// The disk signature of the next mount (a tick count); tests may fix it.
void SetNextDiskSignatureForTesting(DWORD signature);
