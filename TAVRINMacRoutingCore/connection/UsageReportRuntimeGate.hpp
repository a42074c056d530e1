#pragma once
#include "TAVRINMacRoutingCore/connection/UsageReportSessionScope.hpp"

#include <optional>

namespace tavrin {

// Admits one runtime start or stop at a time, each bound to the session its caller captured.
// Every admitted operation is finished with the very scope it was admitted with.
class UsageReportRuntimeGate {
public:
    enum class Kind { start, stop };
    struct Operation {
        Kind kind;
        UsageReportSessionScope scope;
        bool operator==(const Operation&) const = default;
    };

    bool beginScopedStart(const UsageReportSessionScope& scope,
                          const std::optional<UsageReportSessionScope>& current) {
        return beginScoped(Kind::start, scope, current);
    }
    bool beginScopedStop(const UsageReportSessionScope& scope,
                         const std::optional<UsageReportSessionScope>& current) {
        return beginScoped(Kind::stop, scope, current);
    }
    // After a sign-out there is no current session to compare with.
    bool beginInvalidatedSessionStop(const UsageReportSessionScope& scope) {
        if (operation_) return false;
        operation_ = Operation{Kind::stop, scope};
        return true;
    }
    void finishScopedStart(const UsageReportSessionScope& scope) { finish(Kind::start, scope); }
    void finishScopedStop(const UsageReportSessionScope& scope) { finish(Kind::stop, scope); }

    const std::optional<Operation>& operation() const { return operation_; }

private:
    bool beginScoped(Kind kind, const UsageReportSessionScope& scope,
                     const std::optional<UsageReportSessionScope>& current) {
        if (operation_ || !scope.matchesRuntimeSession(current)) return false;
        operation_ = Operation{kind, scope};
        return true;
    }
    void finish(Kind kind, const UsageReportSessionScope& scope) {
        if (operation_ == Operation{kind, scope}) operation_.reset();
    }

    std::optional<Operation> operation_;
};

}  // namespace tavrin
