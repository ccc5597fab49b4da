// Signatures of update packages, in the minisign format: a public-key file (a comment
// line, then Base64 of "Ed" + 8-byte key id + 32-byte Ed25519 key) and a detached
// signature file (an untrusted comment, Base64 of "Ed" (the package itself) or "ED"
// (its BLAKE2b-512 digest) + key id + 64-byte signature, a trusted comment, and the
// signature over the first signature and the trusted comment). Both reach us as
// Base64 of the whole file.
//
// A release's trusted comment says what was signed: fields "name:value" separated by
// spaces or tabs, "version:" and "target:" among them, each named once, as in
// "version:2.2.0 target:linux-x86_64". Other fields (minisign's "timestamp:") are ignored.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kl::shell {

struct SigningKey {
    std::array<uint8_t, 8> id{};
    std::array<uint8_t, 32> key{};
};

struct PackageSignature {
    bool prehashed = false;  // "ED": the signature covers the package's BLAKE2b-512 digest
    std::array<uint8_t, 8> key_id{};
    std::array<uint8_t, 64> signature{};
    std::string trusted_comment;
    std::array<uint8_t, 64> comment_signature{};
};

struct SignedRelease {
    std::string version;
    std::string target;
};

Result<SigningKey> parse_public_key(std::string_view base64_file);
Result<PackageSignature> parse_signature(std::string_view base64_file);

// The key id as minisign prints it: 16 upper-case hexadecimal digits, last byte first.
std::string key_id_text(const std::array<uint8_t, 8>& id);

// Checks that `sig` was made with `key` and that its trusted comment is the one signed
// with it; then reads the release the comment names.
Result<SignedRelease> verify_signed_release(const PackageSignature& sig, const SigningKey& key);

// Checks the signature over the whole content of the open file `fd` (read from offset 0).
Status verify_package(int fd, const PackageSignature& sig, const SigningKey& key);

}  // namespace kl::shell
