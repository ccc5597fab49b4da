/*
 * Parses minisign public keys and detached signatures from Base64 of their whole files, then
 * checks them in two steps. parse_public_key and parse_signature split a decoded file into lines
 * and copy out the fixed-size key id, key and signatures. verify_signed_release must pass before
 * the package is trusted: it matches key ids, checks the trusted comment's signature and reads its
 * version and target. verify_package then checks the package bytes, either whole through a memory
 * map or through a BLAKE2b-512 digest, depending on the signature's algorithm tag. Every entry
 * point calls sodium_init first, which libsodium allows to be repeated.
 */
#include "shell/update_signature.h"

#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

namespace kl::shell {

namespace {

// The untrusted comment is matched only by this prefix, and its text is never used.
constexpr std::string_view kUntrusted = "untrusted comment:";
// Unlike kUntrusted, this prefix includes the trailing space, so the stored trusted comment begins
// right at its first field.
constexpr std::string_view kTrusted = "trusted comment: ";

Result<std::string> from_base64(std::string_view text) {
    if (sodium_init() < 0) return make_error("libsodium could not be initialised");
    // The room is the input length / 4 * 3, plus 3 spare bytes. For example, 88 characters get 69
    // bytes, and the string is cut to the decoded length afterwards.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    size_t len = 0;
    const char* end = nullptr;
    // No characters are ignored. `end` must reach the end of the text, so any trailing characters
    // that are not Base64 make the whole text fail.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                          &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return make_error("not Base64 text");
    out.resize(len);
    return out;
}

// The file's lines without their line ends; trailing empty lines dropped.
std::vector<std::string_view> lines_of(std::string_view file) {
    std::vector<std::string_view> lines;
    while (!file.empty()) {
        size_t nl = file.find('\n');
        std::string_view line = file.substr(0, nl);
        // A CR before the LF is dropped too, so files with CRLF line ends split the same way.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        file.remove_prefix(nl + 1);
    }
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

// Used for "Ed" signatures, whose message is the whole package, so libsodium needs all of it as
// one contiguous buffer.
Status verify_whole_file(int fd, size_t size, const PackageSignature& sig, const SigningKey& key) {
    // Mapped, not read into memory: the kernel pages the package in as the check goes.
    static const unsigned char empty = 0;
    const unsigned char* data = &empty;
    void* map = nullptr;
    // mmap of length zero fails, so an empty package is verified against a pointer to a static
    // byte with length 0.
    if (size > 0) {
        map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (map == MAP_FAILED) return make_error(std::string("cannot map the package: ") + std::strerror(errno));
        data = static_cast<const unsigned char*>(map);
    }
    int rc = crypto_sign_verify_detached(sig.signature.data(), data, size, key.key.data());
    // The mapping is released before the result is looked at, so it is freed whether or not the
    // check passes.
    if (map) ::munmap(map, size);
    if (rc != 0) return make_error("the signature does not match the downloaded package");
    return {};
}

// Used for "ED" signatures: the signed message is the unkeyed 64-byte BLAKE2b digest of the
// package, not the package itself.
Status verify_digest(int fd, const PackageSignature& sig, const SigningKey& key) {
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    std::vector<unsigned char> buf(1 << 16);
    for (off_t at = 0;;) {
        // pread at an explicit offset starts from byte 0 and leaves the descriptor's file position
        // untouched. A read interrupted by a signal is retried at the same offset.
        ssize_t n = ::pread(fd, buf.data(), buf.size(), at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return make_error(std::string("cannot read the package: ") + std::strerror(errno));
        if (n == 0) break;
        crypto_generichash_update(&state, buf.data(), static_cast<size_t>(n));
        at += n;
    }
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash_final(&state, digest, sizeof digest);
    if (crypto_sign_verify_detached(sig.signature.data(), digest, sizeof digest, key.key.data()) != 0)
        return make_error("the signature does not match the downloaded package");
    return {};
}

// The ids are compared before any cryptography, so a package signed with another key gets an error
// that prints both ids.
Status check_key_id(const PackageSignature& sig, const SigningKey& key) {
    if (sig.key_id != key.id)
        return make_error("the package was signed with key " + key_id_text(sig.key_id) + ", not with the configured key " +
                          key_id_text(key.id));
    return {};
}

Result<SignedRelease> read_signed_release(std::string_view comment) {
    std::optional<std::string> version, target;
    while (!comment.empty()) {
        size_t start = comment.find_first_not_of(" \t");
        if (start == std::string_view::npos) break;
        comment.remove_prefix(start);
        // A field runs up to the next space or tab. Its value is everything after the first colon,
        // so "version:1:2" gives "1:2".
        std::string_view field = comment.substr(0, comment.find_first_of(" \t"));
        comment.remove_prefix(field.size());
        size_t colon = field.find(':');
        // Words without a colon, and fields other than version and target, are skipped. For
        // example, "timestamp:1 version:2.2.0 target:linux-x86_64" gives version "2.2.0" and
        // target "linux-x86_64".
        if (colon == std::string_view::npos) continue;
        std::string_view name = field.substr(0, colon);
        std::optional<std::string>* slot = name == "version" ? &version : name == "target" ? &target : nullptr;
        if (!slot) continue;
        if (*slot) return make_error("the signature's trusted comment names `" + std::string(name) + "` twice");
        *slot = std::string(field.substr(colon + 1));
    }
    // A field that is present but has an empty value, such as "version:", is reported the same way
    // as a missing field.
    if (!version || version->empty()) return make_error("the signature's trusted comment names no version");
    if (!target || target->empty()) return make_error("the signature's trusted comment names no target");
    return SignedRelease{std::move(*version), std::move(*target)};
}

}  // namespace

std::string key_id_text(const std::array<uint8_t, 8>& id) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // The index counts down from 7 to 0, so the last byte is printed first, as two digits with the
    // high nibble first.
    for (size_t i = id.size(); i-- > 0;) {
        out += hex[id[i] >> 4];
        out += hex[id[i] & 15];
    }
    return out;
}

Result<SigningKey> parse_public_key(std::string_view base64_file) {
    auto fail = [](std::string_view why) { return make_error("the public key is not valid: " + std::string(why)); };
    auto file = from_base64(base64_file);
    if (!file) return fail(file.error());
    auto lines = lines_of(*file);
    if (lines.size() != 2 || lines[0].substr(0, kUntrusted.size()) != kUntrusted)
        return fail("expected a comment line and a key line");
    auto raw = from_base64(lines[1]);
    if (!raw) return fail("the key line is " + raw.error());
    // The decoded key line must be exactly 42 bytes: the "Ed" tag, the 8-byte id, then the 32-byte
    // key at offset 10.
    if (raw->size() != 2 + 8 + 32 || raw->compare(0, 2, "Ed") != 0) return fail("the key line is not an Ed25519 key");
    SigningKey k;
    std::memcpy(k.id.data(), raw->data() + 2, 8);
    std::memcpy(k.key.data(), raw->data() + 10, 32);
    return k;
}

Result<PackageSignature> parse_signature(std::string_view base64_file) {
    auto fail = [](std::string_view why) { return make_error("the signature is not valid: " + std::string(why)); };
    auto file = from_base64(base64_file);
    if (!file) return fail(file.error());
    auto lines = lines_of(*file);
    if (lines.size() != 4 || lines[0].substr(0, kUntrusted.size()) != kUntrusted ||
        lines[2].substr(0, kTrusted.size()) != kTrusted)
        return fail("expected an untrusted comment, a signature, a trusted comment and its signature");
    auto raw = from_base64(lines[1]);
    if (!raw) return fail("the signature line is " + raw.error());
    // The decoded signature line must be exactly 74 bytes: the 2-byte tag, the 8-byte key id, then
    // the 64-byte signature at offset 10.
    if (raw->size() != 2 + 8 + 64) return fail("the signature line has the wrong length");
    PackageSignature s;
    if (raw->compare(0, 2, "ED") == 0) s.prehashed = true;
    else if (raw->compare(0, 2, "Ed") != 0) return fail("unknown signature algorithm");
    std::memcpy(s.key_id.data(), raw->data() + 2, 8);
    std::memcpy(s.signature.data(), raw->data() + 10, 64);
    s.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    auto global = from_base64(lines[3]);
    if (!global || global->size() != 64) return fail("the trusted comment's signature is not 64 bytes of Base64");
    std::memcpy(s.comment_signature.data(), global->data(), 64);
    return s;
}

Result<SignedRelease> verify_signed_release(const PackageSignature& sig, const SigningKey& key) {
    if (sodium_init() < 0) return make_error("libsodium could not be initialised");
    if (Status s = check_key_id(sig, key); !s) return std::move(s).take_error();
    // The trusted comment is signed together with the signature it comes with.
    std::string signed_comment(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
    signed_comment += sig.trusted_comment;
    if (crypto_sign_verify_detached(sig.comment_signature.data(), reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                    signed_comment.size(), key.key.data()) != 0)
        return make_error("the signature's trusted comment does not match its signature");
    // The fields are read only after the comment's signature has passed, so the version and target
    // returned are signed ones.
    return read_signed_release(sig.trusted_comment);
}

Status verify_package(int fd, const PackageSignature& sig, const SigningKey& key) {
    if (sodium_init() < 0) return make_error("libsodium could not be initialised");
    if (Status s = check_key_id(sig, key); !s) return s;
    struct stat st{};
    if (::fstat(fd, &st) != 0) return make_error(std::string("cannot read the package: ") + std::strerror(errno));
    // st_size gives the mapping length for whole-file checks. The digest path reads until pread
    // returns 0 instead.
    return sig.prehashed ? verify_digest(fd, sig, key) : verify_whole_file(fd, static_cast<size_t>(st.st_size), sig, key);
}

}  // namespace kl::shell
