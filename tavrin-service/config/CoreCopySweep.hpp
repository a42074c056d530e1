#pragma once
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string_view>

namespace tavrin::service {

// Whether a file name is one of ours: ".tavrin-core-", decimal digits, ".yaml".
bool isCoreCopyName(std::string_view name);

// Removes the core configuration copies (controller secret, node credentials) that a run ended
// without its clean-up (killed, crashed) left in `directory`: regular files with our naming
// that `owner` owns; links, folders and other users' files stay. Returns how many went.
std::size_t sweepStaleCoreCopies(const std::filesystem::path& directory, uid_t owner);

}  // namespace tavrin::service
