#pragma once
#include <boost/json/object.hpp>

namespace tavrin {

// How a fresh subscription object is laid over the cached one.
class SubscriptionSnapshotPolicy {
public:
    SubscriptionSnapshotPolicy() = delete;

    // Every key of latest wins; cached keys latest lacks stay. The queued plans are one value
    // under either spelling: when latest names either, both cached spellings go first, so a
    // stale list under the other spelling cannot survive.
    static boost::json::object merging(const boost::json::object& cached,
                                       const boost::json::object& latest);
};

}  // namespace tavrin
