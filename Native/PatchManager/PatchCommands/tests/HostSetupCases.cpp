// The host's part: the update manager process initialises the library's
// critical sections before anything else.
#include "UpdateFixture.h"

namespace {

class HostSetup : public ::testing::Environment {
public:
    void SetUp() override {
        InitializeCriticalSection(&g_CriticalSection);
        InitializeCriticalSection(&g_ErrorHandleCrticalSection);
        InitializeCriticalSection(&g_CallBackCriticalSection);
    }
};

[[maybe_unused]] ::testing::Environment* const g_host = ::testing::AddGlobalTestEnvironment(new HostSetup);

}  // namespace
