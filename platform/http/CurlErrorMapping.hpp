#pragma once
#include "TAVRINMacRoutingCore/api/URLErrorKind.hpp"

#include <curl/curl.h>

namespace tavrin::platform {

// The kind a libcurl result is reported as. Codes the table does not name are unknown.
URLErrorKind urlErrorKindForCurlCode(CURLcode code);

}  // namespace tavrin::platform
