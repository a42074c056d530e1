#pragma once
#include "TAVRINMacRoutingCore/updates/AppUpdateTransaction.hpp"

namespace tavrin {

// The verifier the programs use for install trees: the identity of a tree whose seal
// (bin/tavrin-manifest.json) verifies with a trusted key and matches the tree exactly.
AppUpdateTreeVerifier appUpdateTreeSealVerifier();

}  // namespace tavrin
