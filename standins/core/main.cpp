// The stand-in proxy core.
#include "standins/core/CoreStandin.hpp"

#include <malloc.h>

#include <string>
#include <vector>

int main(int argc, char** argv) {
    // A reload reads a new configuration of megabytes (its text, the tape, the entries) while
    // the running one still lives, then frees the old one. By default glibc maps the large
    // pieces afresh and gives the freed memory back, so every reload faults its megabytes in
    // again, page by page. Here they stay in the heap: the core keeps about the room of two
    // configurations resident (some 5 MB more for 5,000 proxies) and reuses it.
    mallopt(M_MMAP_THRESHOLD, 64 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
    std::vector<std::string> arguments(argv + 1, argv + argc);
    return tavrin::standins::core::runCoreStandin(arguments);
}
