// The application may include every module but the stand-ins and the tests: two breaks.
#include "TAVRINMacRoutingCore/config/CoreConfigRenderer.hpp"
#include "platform/http/HTTPClient.hpp"
#include "standins/service/ServiceAPIStandin.hpp"
#include "tavrin-service/front/Front.hpp"
#include "tests/support/TestClock.hpp"
