#pragma once
#include "TAVRINMacRoutingCore/common/Result.hpp"
#include "TAVRINMacRoutingCore/runtime/BuildManifest.hpp"
#include "platform/process/UniqueFd.hpp"

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tavrin::helper {

// The signed manifest at path, verified with one of the keys; invalidBundle otherwise.
Result<BuildManifest> loadVerifiedManifest(const std::filesystem::path& path,
                                           const std::vector<std::string>& keys);

// Listens on a new socket at path, owned by clientUid with mode 0600, in a folder that must
// be a root-owned directory writable by no one else.
Result<platform::UniqueFd> listenAt(const std::filesystem::path& path, uid_t clientUid);

// The owner of the socket file a listening socket is bound to: the one user it serves.
Result<uid_t> socketOwner(int listenFd);

}  // namespace tavrin::helper
