/*
 * Draws the bridge key as random bytes encoded in Z85, and compares keys in constant time.
 */
#include "shell/bridge_key.h"

#include <sodium.h>

#include <array>

namespace kl::shell {

namespace {
constexpr char kZ85Alphabet[] =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
}

Result<std::string> z85_encode(std::span<const uint8_t> bytes) {
    if (bytes.size() % 4 != 0) return make_error("Z85 input length must be a multiple of 4");
    std::string out;
    out.reserve(bytes.size() / 4 * 5);
    for (size_t i = 0; i < bytes.size(); i += 4) {
        // The four bytes are read big-endian, and the five digits are written most significant
        // first, so 0x00000000 gives the alphabet's first character five times.
        uint32_t value = (uint32_t{bytes[i]} << 24) | (uint32_t{bytes[i + 1]} << 16) | (uint32_t{bytes[i + 2]} << 8) |
                         uint32_t{bytes[i + 3]};
        char group[5];
        for (int k = 4; k >= 0; --k) {
            group[k] = kZ85Alphabet[value % 85];
            value /= 85;
        }
        out.append(group, 5);
    }
    return out;
}

std::string draw_bridge_key() {
    std::array<uint8_t, kBridgeKeyBytes> raw;
    randombytes_buf(raw.data(), raw.size());
    // 16 bytes are a multiple of 4, so value() always holds a string here; its 20 characters match
    // kBridgeKeyChars.
    std::string key = std::move(z85_encode(raw).value());
    sodium_memzero(raw.data(), raw.size());
    return key;
}

bool bridge_key_matches(std::string_view expected, std::string_view given) {
    // A key of the wrong length is rejected before the constant-time compare, which needs equal
    // lengths.
    if (expected.size() != kBridgeKeyChars || given.size() != expected.size()) return false;
    return sodium_memcmp(expected.data(), given.data(), expected.size()) == 0;
}

}  // namespace kl::shell
