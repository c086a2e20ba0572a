#include "PluginBuild.h"

namespace plugin {

const BuildConstants& ThisBuild() {
    static const BuildConstants* const row = [] {
        for (const BuildConstants& r : kBuildTable)
            if (SameText(r.productId, kBuildProductId)) return &r;
        return &kBuildTable[0];  // not reached: the build's id is checked when it is compiled
    }();
    return *row;
}

}  // namespace plugin
