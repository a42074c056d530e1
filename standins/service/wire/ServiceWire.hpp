#pragma once
// The service's own side of the wire: its hosts, its header names and its date form, written
// here rather than taken from the client, so that a fault on either side shows in a test.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::standins::service::wire {

// The header that names the caller's country on the endpoint list.
inline constexpr std::string_view countryHeader = "X-TVR-Country";

// The deployment's registrable domains, lower-cased, primary first.
const std::vector<std::string>& domainFamilies();
// "api." and "www." before each family.
const std::vector<std::string>& apiHosts();
// The host of the release packages.
std::string releaseHost();
const std::vector<std::string>& websiteHosts();
// The static copies of the signed endpoint list.
const std::vector<std::string>& endpointListMirrorURLs();

// The dates the service writes: UTC with milliseconds, "2026-01-31T12:00:00.250Z".
std::string formatDate(std::chrono::system_clock::time_point date);
// Reads back that form (the fraction may be left out); nothing for anything else.
std::optional<std::chrono::system_clock::time_point> parseDate(std::string_view text);

}  // namespace tavrin::standins::service::wire
