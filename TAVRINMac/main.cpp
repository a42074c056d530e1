// TAVRINMac's entry: the headless modes are dispatched first, without touching the GUI.
#include "TAVRINMac/app/HeadlessModes.hpp"

#ifdef TAVRIN_WITH_GUI
#include "TAVRINMac/app/OrdinaryLaunch.hpp"
#include "TAVRINMac/gui/DesktopEntry.hpp"
#endif

int main(int argc, char** argv) {
#ifdef TAVRIN_WITH_GUI
    tavrin::app::setOrdinaryLaunch(&tavrin::gui::runDesktopApplication);
#endif
    return tavrin::app::runMain(argc, argv);
}
