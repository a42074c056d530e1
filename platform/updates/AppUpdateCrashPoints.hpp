#pragma once

namespace tavrin::platform {

// Development builds only: TAVRIN_DEV_CRASH_AT names one durable update step at which this
// process kills itself (SIGKILL), for the crash tests. Release builds ignore it.
void installDevelopmentCrashPoints();

}  // namespace tavrin::platform
