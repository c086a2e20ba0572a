// Four texts handed to an outside library by address (the catalog manager's
// generator start and the merge module's quad-taking functions).
#pragma once

#include <string>

struct StringQuad {
    std::wstring first;
    std::wstring second;
    std::wstring third;
    std::wstring fourth;
};
