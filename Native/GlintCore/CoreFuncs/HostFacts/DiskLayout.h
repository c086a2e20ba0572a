// A session's disk and volume layout as flat records, read from its
// "AdrConfigure.xml" through RecoveryCore's configuration reader, and the
// disk layout file of a virtual standby machine, written through XmlParseLib.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "CoreFuncsHostFacts.h"
#include "WinTypes.h"
