// UpdateInstaller: installs one downloaded patch per run, silently. Its
// arguments are not used; it exits with 0 or -1 (255).
#include "UpdateCommander.h"

int main() { return updt::RunUpdateCommander(); }
