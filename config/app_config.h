// The compiled-in application configuration.
#pragma once

namespace kl::config {

inline constexpr const char* kIdentifier = "com.kestralune.app";
inline constexpr const char* kProductName = "Kestralune";

}  // namespace kl::config
