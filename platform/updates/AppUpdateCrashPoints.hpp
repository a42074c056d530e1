#pragma once
#include <string_view>

namespace tavrin::platform {

// Development builds only: TAVRIN_DEV_CRASH_AT names one durable update step at which this
// process kills itself (SIGKILL), for the crash tests: "<step>" in any program, or
// "<program>:<step>" in that one only (the variable passes from the app to the helper to the
// relaunched app). Release builds ignore it.
void installDevelopmentCrashPoints(std::string_view program);

}  // namespace tavrin::platform
