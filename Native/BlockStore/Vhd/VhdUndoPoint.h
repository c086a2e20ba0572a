// The undo point check that every open of a disk file makes first. A merge
// that writes into a disk records an undo point beside it (the disk's path
// followed by ".undo"); a left-over one means the merge did not finish.
//
// This is the part of the undo points that the disk objects call. Rolling a
// disk back to its undo point belongs to merge and purge; until that is in
// place, a disk with a left-over undo point is refused rather than read in
// the state a broken merge left it.
#pragma once

#include <string>

#include "WinTypes.h"

class IEventMessage;

class VHDUndoPoint {
public:
    // Nonzero when the disk may be opened: it has no undo point (or it was
    // rolled back to it); 0 when the undo point cannot be applied.
    static BOOL CheckUndoPoint(const std::wstring& diskPath, IEventMessage* message);
};
