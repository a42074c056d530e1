#pragma once
#include "TAVRINMacRoutingCore/runtime/AppUpdateProcessIdentity.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::updatehelper {

// The helper's command line, program path first:
//   <manifest> - <pid> <executable> <start seconds> <start microseconds>
//   [--packaged-update-verification -]
// The token positions hold "-": the token itself comes on standard input, since every user can
// read a process's command line.
struct UpdateHelperCommandLine {
    std::filesystem::path manifest;
    AppUpdateProcessIdentity previous;
    bool verificationMode = false;

    static std::optional<UpdateHelperCommandLine> parse(const std::vector<std::string>& arguments);
    // The six arguments the application passes.
    static std::vector<std::string> arguments(const std::filesystem::path& manifest,
                                              const AppUpdateProcessIdentity& previous);
};

// A whole decimal of the field's width: an optional sign, then only digits.
std::optional<std::int32_t> parseInt32(const std::string& text);
std::optional<std::uint64_t> parseUInt64(const std::string& text);

}  // namespace tavrin::updatehelper
