// libDeployKit.so: the agent deployment library of the DOV application, as
// the web service calls it. Installed in the DOV folder's "deployment".
//
// This stand-in keeps a record of each task it is given in the data root
// ("DeployKit/tasks": its length in characters and its MD5, never the text,
// which may hold credentials of the remote hosts) and reports progress once.
// A deployment runs while the data root holds "DeployKit/deploying".
#pragma once

#include "WinTypes.h"

#pragma GCC visibility push(default)

extern "C" {

// The progress call-back: a percentage and a text; its result is ignored.
using DeployProgress = int (*)(int percent, const wchar_t* text);

// Starts a deployment task (an OLE automation string): 0, 87 for a null task,
// or the host's error when the task cannot be recorded.
int Deploy2Remote(const wchar_t* task, DeployProgress progress);
// 1 while a deployment runs, else 0.
int IsDeploying();

}  // extern "C"

#pragma GCC visibility pop
