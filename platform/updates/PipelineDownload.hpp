#pragma once
#include "TAVRINMacRoutingCore/updates/AppUpdatePipeline.hpp"
#include "platform/http/HTTPClient.hpp"
#include "platform/updates/UpdatePackageDownloader.hpp"

#include <memory>

namespace tavrin::platform::updates {

// The install road's download: the resumable downloader over `client`, run to its end on the
// calling thread; a raised stop flag cancels it. Without a client the first download makes one,
// so a launch that never installs starts no transfer thread for it.
AppUpdatePipeline::PackageDownload pipelineDownload(std::shared_ptr<HTTPClient> client = {},
                                                    UpdatePackageDownloader::Options options = {});

}  // namespace tavrin::platform::updates
