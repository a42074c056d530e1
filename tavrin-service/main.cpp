// TAVRINService: runs the proxy core behind its own controller address.
#include "platform/process/Signals.hpp"
#include "tavrin-service/lifecycle/ServiceRun.hpp"

#include <string>
#include <vector>

int main(int argc, char** argv) {
    (void)tavrin::platform::ignoreSIGPIPE();
    std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    return tavrin::service::run(arguments);
}
