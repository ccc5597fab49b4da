// Every benchmark answers --help (or -h) as its first argument with its usage on standard
// output and ends with status 0.
#pragma once

#include <cstdio>
#include <cstring>

inline bool answered_help(int argc, char** argv, const char* usage) {
    if (argc < 2 || (std::strcmp(argv[1], "--help") != 0 && std::strcmp(argv[1], "-h") != 0)) return false;
    std::printf("usage: %s\n", usage);
    return true;
}
