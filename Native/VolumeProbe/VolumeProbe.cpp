// VolumeProbe: describes the volumes, disks and host of this machine in
// "offhost-details.bin" beside the program. No command line is read.
#include "Module.h"
#include "ProgramRun.h"

int main() {
    try {
        return RunVolumeProbe(plat::GetExecutablePath());
    } catch (...) {
        return kProbeExitFailed;
    }
}
