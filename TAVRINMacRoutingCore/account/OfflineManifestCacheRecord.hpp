#pragma once
#include <boost/json/object.hpp>

#include <string>

namespace tavrin {

// A verified offline manifest kept for use while the service is unreachable. The view model only
// holds it; the offline access code reads and writes its contents.
struct OfflineManifestCacheRecord {
    std::string userID;
    boost::json::object manifest;

    friend bool operator==(const OfflineManifestCacheRecord&,
                           const OfflineManifestCacheRecord&) = default;
};

}  // namespace tavrin
