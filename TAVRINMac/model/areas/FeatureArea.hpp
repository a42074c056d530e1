#pragma once
#include <boost/asio/awaitable.hpp>

namespace tavrin {

class AppModel;

// An operation that the caller awaits; it runs on the model's executor.
using Task = boost::asio::awaitable<void>;

// The base of the model's feature areas: each owns the operations of one subsystem and reaches
// the published state through its model. Operations are virtual so that the subsystem's own
// build, and tests, can replace them without touching their callers.
class FeatureArea {
public:
    explicit FeatureArea(AppModel& model) : model_(model) {}
    virtual ~FeatureArea() = default;
    FeatureArea(const FeatureArea&) = delete;
    FeatureArea& operator=(const FeatureArea&) = delete;

protected:
    // Logs, in the user's language, that the feature is not available yet.
    void notAvailable();

    AppModel& model_;
};

}  // namespace tavrin
