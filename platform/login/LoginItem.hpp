#pragma once
#include "TAVRINMacRoutingCore/common/Result.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace tavrin::platform {

struct PathEnvironment;

// The application's registration to start when the user logs in.
class LoginItem {
public:
    virtual ~LoginItem() = default;
    // True only when the registration is in place and starts this application.
    virtual bool isEnabled() const = 0;
    virtual Status registerItem() = 0;
    virtual Status unregisterItem() = 0;
};

// The login item as an XDG autostart entry, <autostart folder>/<id>.desktop. It counts as
// enabled when the file exists, its Exec= line starts this executable and Hidden= is not true.
class XDGAutostartLoginItem final : public LoginItem {
public:
    static constexpr std::string_view kErrorDomain = "LoginItem";
    enum ErrorCode : int { unsupportedExecutablePath = 1, noHomeFolder = 2 };
    static constexpr std::string_view kDefaultApplicationID = "com.tavrin.macos";

    // `executable` is used as given; callers pass its real path.
    XDGAutostartLoginItem(std::filesystem::path autostartDirectory, std::string applicationID,
                          std::filesystem::path executable);

    // $XDG_CONFIG_HOME/autostart (else ~/.config/autostart) and the real path of the running
    // TAVRINMac beside the other executables.
    static Result<XDGAutostartLoginItem> forCurrentUser(const PathEnvironment& environment);

    bool isEnabled() const override;
    Status registerItem() override;
    Status unregisterItem() override;

    std::filesystem::path entryPath() const;
    // The entry's whole text; fails for a path that cannot be written as one Exec argument.
    Result<std::string> entryContent() const;

    // One argument of an Exec= value: in double quotes with ", `, $ and \ escaped, then "%"
    // doubled and "\" doubled by the string-value rule. Nothing for a control character.
    static Result<std::string> quotedExecArgument(std::string_view argument);

private:
    std::filesystem::path directory_;
    std::string applicationID_;
    std::filesystem::path executable_;
};

}  // namespace tavrin::platform
