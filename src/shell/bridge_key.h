// The command-bridge key: 16 random bytes drawn at every start, written as 20
// characters of Z85, kept only in memory and compared in constant time.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kl::shell {

inline constexpr size_t kBridgeKeyBytes = 16;
inline constexpr size_t kBridgeKeyChars = 20;

// Z85 (ZeroMQ RFC 32): every 4 bytes become 5 characters. The input length must be a
// multiple of 4.
Result<std::string> z85_encode(std::span<const uint8_t> bytes);

// A fresh key from the system's cryptographic random source (libsodium must be initialised).
std::string draw_bridge_key();

// Constant-time comparison; a key of another length never matches.
bool bridge_key_matches(std::string_view expected, std::string_view given);

}  // namespace kl::shell
