// The benchmarks' cache database: the file opened and its tables made ready, or the
// process ends with the error on standard error.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "store/database.h"

inline std::shared_ptr<kl::LockedConnection> open_bench_database(const std::filesystem::path& file) {
    auto conn = std::make_shared<kl::LockedConnection>();
    auto h = kl::open_database_file(file);
    if (!h) {
        std::fprintf(stderr, "%s\n", h.error().c_str());
        std::exit(1);
    }
    conn->db = *h;
    if (auto s = kl::open_cache_database(*conn); !s) {
        std::fprintf(stderr, "%s\n", s.error().c_str());
        std::exit(1);
    }
    return conn;
}
