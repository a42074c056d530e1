// TAVRINUpdateHelper: finishes an update after the application quit (see UpdateHelperRun).
#include "TAVRINMacRoutingCore/updates/AppUpdateTreeSeal.hpp"
#include "TAVRINMacUpdateHelper/UpdateHelperRun.hpp"
#include "platform/logging/AppUpdatePersistentLogger.hpp"
#include "platform/process/Signals.hpp"
#include "platform/updates/AppUpdateCrashPoints.hpp"
#include "platform/updates/AppUpdateProcesses.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

// Reads until a line feed, end of input, an error, or more than 64 bytes. A token of exactly 64
// bytes therefore still gets another read for its line feed, and at most 64 + 128 = 192 bytes are
// gathered.
std::string readStandardInput() {
    std::string bytes;
    char buffer[128];
    while (bytes.size() <= 64) {
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
        if (bytes.find('\n') != std::string::npos) break;
    }
    return bytes;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tavrin;
    (void)platform::ignoreSIGPIPE();
    platform::installDevelopmentCrashPoints("TAVRINUpdateHelper");
    std::vector<std::string> arguments(argv, argv + argc);
    // The token stays unset for any argument count parse would refuse, so a wrong call is rejected
    // without waiting on standard input.
    updatehelper::UpdateHelperEnvironment environment;
    // The environment keeps a plain pointer to this object, so it must live until runUpdateHelper
    // returns.
    platform::AppUpdateProcesses processes;
    environment.processes = &processes;
    environment.verifier = appUpdateTreeSealVerifier();
    environment.log = [](std::string_view line) {
        logging::AppUpdatePersistentLogger::write(line);
    };
    // The token only matters once the command line is accepted.
    if (arguments.size() == 7 || arguments.size() == 9)
        environment.token = updatehelper::tokenFromStandardInputBytes(readStandardInput());
    return updatehelper::runUpdateHelper(arguments, environment);
}
