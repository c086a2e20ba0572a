// The standard headers that most sources of the engine libraries include,
// precompiled once per library (nox_engine_library in NoxTargets.cmake). Only
// outside headers: a change to the tree's own headers rebuilds only the
// sources that include them.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>
