// One HTTPS GET over libcurl for the update service: certificate and host name checked
// against the system's CA store (or a bundle of the caller's), HTTPS only, redirects to
// HTTPS only, and bounded waits. The answer's bytes go to the caller as they arrive.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kl::shell {

struct HttpsOptions {
    std::string ca_bundle;  // a PEM file of trusted CAs; empty: the system's CA store
    std::chrono::milliseconds connect_timeout{15000};
    std::chrono::milliseconds stall_timeout{30000};  // longest time without a byte in either direction
    // The longest the whole transfer may take, from the request to the last byte, for an
    // answer of the declared length (nothing until the answer declares one, or when it
    // declares none). Empty: no limit beyond the two above.
    std::function<std::chrono::milliseconds(std::optional<uint64_t> declared_length)> time_limit;
};

struct HttpsReceiver {
    // Once, before the first byte of the final answer's body (or after an empty body):
    // its HTTP status and declared length (nothing when the server gave none).
    // An error ends the transfer with that error.
    std::function<Status(long status, std::optional<uint64_t> content_length)> start;
    // Each piece of the body, in order; an error ends the transfer with that error.
    std::function<Status(std::string_view bytes)> data;
};

// The transfer's outcome: its own failure (the system's or the server's text), or the
// first error the receiver returned.
Status https_get(const std::string& url, const HttpsOptions& options, HttpsReceiver& receiver);

}  // namespace kl::shell
