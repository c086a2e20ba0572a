// Compiled once per plug-in with the build's product id.
#include "PluginBuild.h"

#ifndef NOX_PLUGIN_PRODUCT_ID
#error "NOX_PLUGIN_PRODUCT_ID names the plug-in's managed product id"
#endif

static_assert(plugin::IsTableProduct(NOX_PLUGIN_PRODUCT_ID), "the build's product id is not in the plug-in table");

namespace plugin {

extern const wchar_t kBuildProductId[] = NOX_PLUGIN_PRODUCT_ID;

}  // namespace plugin
