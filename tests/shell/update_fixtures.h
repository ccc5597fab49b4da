// Fixtures of the update tests, all made at test time: a folder of their own, a test CA
// with server certificates (and an untrusted CA), an Ed25519 signing key in the
// minisign format, and a loopback HTTPS server whose answers can stall or break off.
#pragma once

#include <openssl/types.h>
#include <sodium.h>
#include <sys/types.h>

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/update_service.h"

namespace kl::shell::update_fixtures {

namespace fs = std::filesystem;

class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

std::string read_file(const fs::path& p);
void write_file(const fs::path& p, std::string_view bytes);
std::string random_bytes(size_t n);
std::string to_base64(std::string_view bytes);

// A signing key as whoever publishes releases holds it.
struct TestSigner {
    std::array<unsigned char, 8> id{};
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};

    TestSigner();
    std::string key_id_hex() const;
    // What the configuration holds: Base64 of the two-line public-key file.
    std::string public_key() const;

    struct Options {
        bool prehashed = true;  // "ED" over the BLAKE2b-512 digest, else "Ed" over the bytes
        std::string trusted_comment = "timestamp:1767225600\tfile:kestralune\tprehashed";
        std::optional<std::string> shown_comment;  // a trusted comment other than the signed one
    };
    // What a release carries: Base64 of the four-line signature file.
    std::string sign(std::string_view package, const Options& o) const;
    std::string sign(std::string_view package) const { return sign(package, Options{}); }

private:
    std::string sign_raw(std::string_view message) const;
};

// A certificate with its key; a CA when it signed itself.
struct TestCert {
    struct Free {
        void operator()(EVP_PKEY* k) const;
        void operator()(X509* c) const;
    };
    std::unique_ptr<EVP_PKEY, Free> key;
    std::unique_ptr<X509, Free> cert;
    std::string pem() const;
};

// The trusted test CA with its server certificates, and a CA nobody trusts.
struct TestPki {
    TestPki();
    TestCert ca, server, other_host, rogue_ca, rogue_server;
};

struct TestRoute {
    TestRoute(int s = 200, std::string b = "") : status(s), body(std::move(b)) {}

    int status;
    std::string body;
    std::string location;               // a Location header (redirects)
    bool declare_length = true;         // Content-Length; else the body ends with the connection
    std::optional<size_t> stall_after;  // send this many body bytes, then nothing until the server stops
    std::optional<size_t> close_after;  // send this many body bytes, then close the connection
    std::function<void()> after_headers;  // runs on the server's thread once the headers are out
};

// One HTTPS server on 127.0.0.1 with a port of its own; each connection one request.
class TestHttpsServer {
public:
    explicit TestHttpsServer(const TestCert& cert);
    ~TestHttpsServer();

    std::string url(std::string_view path) const;
    void route(const std::string& path, TestRoute r);
    std::vector<std::string> requests() const;  // the paths asked for, in order

private:
    struct State;
    std::unique_ptr<State> state_;
};

// An executable in a folder of its own, a package to replace it, the server, and the
// update settings that point at them: running version 2.1.20, target linux-x86_64.
struct UpdateWorld {
    static constexpr mode_t kMode = 0751;
    static constexpr const char* kEndpointPath = "/update/linux-x86_64/2.1.20";

    TempFolder dir;
    TestPki pki;
    TestSigner signer;
    TestHttpsServer server{pki.server};
    fs::path exe = dir.path() / "app" / "kestralune";
    std::string old_exe;
    std::string package;
    UpdateSettings settings;

    UpdateWorld();
    void reset_executable();

    static std::string release_json(const std::string& version, const std::string& url, const std::string& signature);
    // The endpoint offers `version`, whose package the server holds at /pkg.
    void offer(const std::string& version, TestRoute pkg, const std::string& signature);
    void offer(const std::string& version = "2.2.0") { offer(version, TestRoute{200, package}, signer.sign(package)); }

    // Names in the executable's folder: only the executable when nothing was left behind.
    std::vector<std::string> app_folder() const;
    fs::perms exe_mode() const;
};

}  // namespace kl::shell::update_fixtures
