// TAVRINMac's entry: the headless modes are dispatched first, without touching the GUI.
#include "TAVRINMac/app/HeadlessModes.hpp"

int main(int argc, char** argv) {
    return tavrin::app::runMain(argc, argv);
}
