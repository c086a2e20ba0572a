// Hole file compaction of the native image object. The work is done by the
// hole file itself (Image/HoleStackFile.cpp); the image object only lends its
// name to the callers that know it so.
#include "Image/DynamicVHD2.h"
#include "Image/HoleStackFile.h"

BOOL CDynamicVHD2::CompactHoleFile(TStackFile<_Hole>* pHoles) {
    if (!pHoles) return TRUE;
    return CompactHoleStackFile(*pHoles);
}
