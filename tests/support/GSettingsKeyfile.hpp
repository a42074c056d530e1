#pragma once
#include <filesystem>
#include <string>

namespace tavrin::testing {

// GSettings on its keyfile backend in a private configuration folder, for this process and
// the children it starts; the real desktop's settings are never touched. False (and nothing
// changed) when GNOME's proxy schema is not installed.
bool useKeyfileProxySettings(const std::filesystem::path& configHome);

// Every key of GNOME's proxy settings that matters here, in one text, read afresh.
std::string proxySettingsSnapshot();

// A corporate proxy, as a user would have set it: manual mode, HTTP and HTTPS on
// proxy.corp.example:3128, no SOCKS, and its own ignore-hosts.
void seedCorporateProxy();

// Sets one kind's host and port as the user would while we are connected.
void setProxyKind(const std::string& kind, const std::string& host, int port);
void setProxyMode(const std::string& mode);
// "Automatic" with a configuration URL, as the desktop's settings panel sets it.
void setProxyAutomatic(const std::string& url);
// The HTTP proxy's credentials (GNOME keeps them in the clear in its own settings).
void setHTTPCredentials(bool use, const std::string& user, const std::string& password);

}  // namespace tavrin::testing
