/*
 * Builds the update tests' whole environment at run time. It provides a temporary folder removed
 * on destruction, file and Base64 helpers, a libsodium Ed25519 signer that writes minisign-format
 * keys and signatures, OpenSSL-made CA and server certificates, and a loopback TLS server that
 * answers one request per connection from a route table. The server's routes, request log, open
 * sockets and connection threads share one mutex, and its destructor stops them in a fixed order.
 * UpdateWorld ties these together: it writes the old executable and the CA bundle and points
 * UpdateSettings at the server.
 */
#include "shell/update_fixtures.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

namespace kl::shell::update_fixtures {

TempFolder::TempFolder() {
    // mkdtemp rewrites the trailing XXXXXX in place, so the string's own buffer is passed and then
    // kept as the path.
    std::string t = (fs::temp_directory_path() / "kl-update-XXXXXX").string();
    if (!::mkdtemp(t.data())) throw std::runtime_error("mkdtemp failed");
    path_ = t;
}

TempFolder::~TempFolder() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing when removal fails.
    fs::remove_all(path_, ec);
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const fs::path& p, std::string_view bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string random_bytes(size_t n) {
    std::string s(n, '\0');
    randombytes_buf(s.data(), n);
    return s;
}

std::string to_base64(std::string_view bytes) {
    // The encoded length includes the terminating zero: 3 input bytes give 4 characters plus 1,
    // and the resize below trims the result back to 4.
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating zero
    return out;
}

// --- Signing -----------------------------------------------------------------------

TestSigner::TestSigner() {
    if (sodium_init() < 0) throw std::runtime_error("sodium_init failed");
    // Each signer gets a fresh random 8-byte key id.
    randombytes_buf(id.data(), id.size());
    crypto_sign_keypair(pk.data(), sk.data());
}

std::string TestSigner::key_id_hex() const {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // Walks the id from the last byte to the first, so the hex shows it in reverse byte order:
    // id[7]=0xAB and id[0]=0x01 give "AB…01".
    for (size_t i = id.size(); i-- > 0;) out += {hex[id[i] >> 4], hex[id[i] & 15]};
    return out;
}

std::string TestSigner::public_key() const {
    // The key line is the "Ed" tag, the 8-byte id and the 32-byte public key. It is Base64-encoded
    // under a comment line, and the whole two-line text is encoded again.
    std::string line = "Ed" + std::string(reinterpret_cast<const char*>(id.data()), id.size()) +
                       std::string(reinterpret_cast<const char*>(pk.data()), pk.size());
    return to_base64("untrusted comment: minisign public key " + key_id_hex() + "\n" + to_base64(line) + "\n");
}

std::string TestSigner::sign_raw(std::string_view message) const {
    std::string sig(crypto_sign_BYTES, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(message.data()), message.size(), sk.data());
    return sig;
}

std::string TestSigner::sign(std::string_view package, const Options& o) const {
    std::string message(package);
    // Prehashed mode signs the 64-byte unkeyed BLAKE2b digest of the package instead of the
    // package bytes.
    if (o.prehashed) {
        std::string digest(crypto_generichash_BYTES_MAX, '\0');
        crypto_generichash(reinterpret_cast<unsigned char*>(digest.data()), digest.size(),
                           reinterpret_cast<const unsigned char*>(package.data()), package.size(), nullptr, 0);
        message = digest;
    }
    std::string sig = sign_raw(message);
    // The tag tells a verifier which message was signed: "ED" for the digest, "Ed" for the raw
    // bytes.
    std::string line = (o.prehashed ? "ED" : "Ed") + std::string(reinterpret_cast<const char*>(id.data()), id.size()) + sig;
    // The global signature covers the signature bytes followed by the trusted comment.
    // shown_comment changes only the printed line, so the printed comment no longer matches what
    // was signed.
    std::string global = sign_raw(sig + o.trusted_comment);
    std::string file = "untrusted comment: signature from minisign secret key\n" + to_base64(line) + "\n" +
                       "trusted comment: " + o.shown_comment.value_or(o.trusted_comment) + "\n" + to_base64(global) + "\n";
    return to_base64(file);
}

// --- Certificates ------------------------------------------------------------------

void TestCert::Free::operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
void TestCert::Free::operator()(X509* c) const { X509_free(c); }

std::string TestCert::pem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert.get());
    char* data = nullptr;
    // data points into the BIO's own buffer, so it is copied into the string before BIO_free.
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<size_t>(n));
    BIO_free(bio);
    return out;
}

namespace {

void add_extension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
    // The context supplies the issuer and subject that values such as "hash" and "keyid" are
    // computed from. An unparseable value gives null and throws.
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
    if (!ext) throw std::runtime_error(std::string("bad certificate extension ") + value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A CA when `issuer` is null (self-signed), else a server certificate for `subject_alt_name`.
TestCert make_cert(const char* common_name, const TestCert* issuer, const char* subject_alt_name = nullptr) {
    // The atomic counter gives every certificate in the process a distinct serial, even when
    // several are made on different threads.
    static std::atomic<long> serial{1};
    TestCert c;
    c.key.reset(EVP_EC_gen("P-256"));
    c.cert.reset(X509_new());
    X509* x = c.cert.get();
    // Version value 2 means X.509 v3, which is required for the extensions added below.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
    // Validity runs from one hour ago to one day ahead, so small clock differences never make a
    // certificate not yet valid.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
    X509_set_pubkey(x, c.key.get());
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
    X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer->cert.get()) : name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // For a CA the certificate is its own issuer in the context, so its subject key identifier is
    // derived from its own key.
    X509V3_set_ctx(&ctx, issuer ? issuer->cert.get() : x, x, nullptr, nullptr, 0);
    if (!issuer) {
        add_extension(x, &ctx, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(x, &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
        add_extension(x, &ctx, NID_subject_key_identifier, "hash");
    } else {
        add_extension(x, &ctx, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(x, &ctx, NID_ext_key_usage, "serverAuth");
        add_extension(x, &ctx, NID_subject_alt_name, subject_alt_name);
        // "keyid:always" needs the issuer's subject key identifier, which only the CA branch adds.
        add_extension(x, &ctx, NID_authority_key_identifier, "keyid:always");
    }
    // A server certificate is signed with its issuer's key; a CA signs itself with its own key.
    X509_sign(x, issuer ? issuer->key.get() : c.key.get(), EVP_sha256());
    return c;
}

}  // namespace

// ca is declared before server and other_host, and rogue_ca before rogue_server, so each issuer
// exists first. other_host names a DNS host that never matches the loopback URL. rogue_server
// carries the right IP but chains to a CA that is not in the bundle.
TestPki::TestPki()
    : ca(make_cert("Kestralune Test CA", nullptr)),
      server(make_cert("127.0.0.1", &ca, "IP:127.0.0.1")),
      other_host(make_cert("updates.invalid", &ca, "DNS:updates.invalid")),
      rogue_ca(make_cert("Rogue CA", nullptr)),
      rogue_server(make_cert("127.0.0.1", &rogue_ca, "IP:127.0.0.1")) {}

// --- The server --------------------------------------------------------------------

struct TestHttpsServer::State {
    SSL_CTX* ctx = nullptr;
    int listen_fd = -1;
    int port = 0;
    std::thread acceptor;
    // Guards stopping, routes, requests, open_fds and connections; cv waits on it.
    mutable std::mutex mutex;
    std::condition_variable cv;
    bool stopping = false;
    std::map<std::string, TestRoute> routes;
    std::vector<std::string> requests;
    // Sockets of live connections, kept so the destructor can shut them down and unblock their
    // reads and writes.
    std::vector<int> open_fds;
    std::vector<std::thread> connections;

    void accept_loop() {
        for (;;) {
            pollfd p{listen_fd, POLLIN, 0};
            // The 50 ms timeout makes the loop recheck stopping at least that often, even with no
            // client.
            int ready = ::poll(&p, 1, 50);
            // The lock is held across accept and thread creation, so the destructor never iterates
            // connections while one is being added.
            std::lock_guard lock(mutex);
            if (stopping) return;
            if (ready <= 0) continue;
            int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            timeval tv{5, 0};  // a client that goes quiet never holds a connection thread for long
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
            open_fds.push_back(fd);
            connections.emplace_back([this, fd] { serve(fd); });
        }
    }

    static bool send_all(SSL* ssl, std::string_view bytes) {
        while (!bytes.empty()) {
            int n = SSL_write(ssl, bytes.data(), static_cast<int>(std::min<size_t>(bytes.size(), 16384)));
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }

    void serve(int fd) {
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        // The TLS close is sent only when answer finished normally; otherwise the socket ends
        // without one, as a broken connection would.
        bool clean_end = false;
        if (SSL_accept(ssl) == 1) clean_end = answer(ssl);
        if (clean_end) SSL_shutdown(ssl);
        SSL_free(ssl);
        {
            std::lock_guard lock(mutex);
            // The descriptor leaves open_fds before close, so the destructor never shuts down a
            // number the system has already reused.
            open_fds.erase(std::find(open_fds.begin(), open_fds.end(), fd));
        }
        ::close(fd);
    }

    // Answers one request; false when the connection must end without a TLS close.
    bool answer(SSL* ssl) {
        std::string request;
        char buf[4096];
        // Reads until the blank line that ends the headers and ignores any body. A failed read, or
        // headers above 64 KiB, ends the connection.
        while (request.find("\r\n\r\n") == std::string::npos) {
            int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0 || request.size() > 65536) return false;
            request.append(buf, static_cast<size_t>(n));
        }
        // Only the request line is parsed: "GET /pkg HTTP/1.1" gives path "/pkg". A query string
        // stays in the path, so the route must match it exactly.
        std::istringstream first(request.substr(0, request.find("\r\n")));
        std::string method, path;
        first >> method >> path;
        TestRoute r;
        {
            std::lock_guard lock(mutex);
            requests.push_back(path);
            auto it = routes.find(path);
            // Every path is logged, including unrouted ones, which get 404. The route is copied
            // under the lock, so later route() calls don't affect this answer.
            if (it == routes.end()) r = TestRoute{404, "not here"};
            else r = it->second;
        }
        std::string head = "HTTP/1.1 " + std::to_string(r.status) + " Test\r\nConnection: close\r\n";
        // Without Content-Length, the "Connection: close" header leaves the client reading until
        // the connection ends.
        if (r.declare_length) head += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
        if (!r.location.empty()) head += "Location: " + r.location + "\r\n";
        head += "\r\n";
        if (!send_all(ssl, head)) return false;
        // Runs outside the lock, so the hook may call route() or requests() without deadlocking.
        if (r.after_headers) r.after_headers();
        // Sends the smallest of the three sizes. With a 1000-byte body and stall_after 300, 300
        // bytes go out and then the thread waits. With close_after 500 only, 500 bytes go out and
        // answer returns true, so the short body ends with a normal TLS close.
        size_t limit = std::min({r.body.size(), r.stall_after.value_or(SIZE_MAX), r.close_after.value_or(SIZE_MAX)});
        if (!send_all(ssl, std::string_view(r.body).substr(0, limit))) return false;
        if (r.stall_after) {
            std::unique_lock lock(mutex);
            // Holds the connection until the destructor sets stopping, then returns false so no
            // TLS close is tried on the shut-down socket.
            cv.wait(lock, [this] { return stopping; });
            return false;
        }
        return true;
    }
};

TestHttpsServer::TestHttpsServer(const TestCert& cert) : state_(std::make_unique<State>()) {
    State& s = *state_;
    ::signal(SIGPIPE, SIG_IGN);  // a client that hangs up must not end the test
    s.ctx = SSL_CTX_new(TLS_server_method());
    if (!s.ctx || SSL_CTX_use_certificate(s.ctx, cert.cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(s.ctx, cert.key.get()) != 1)
        throw std::runtime_error("cannot set up the test server's TLS");
    s.listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port in addr is zero, so the system picks a free one, which getsockname reads back.
    if (s.listen_fd < 0 || ::bind(s.listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(s.listen_fd, 16) != 0 || ::getsockname(s.listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("cannot listen on the loopback interface");
    s.port = ntohs(addr.sin_port);
    // s lives in the heap-held State, so the reference the thread captures stays valid until the
    // destructor joins it.
    s.acceptor = std::thread([&s] { s.accept_loop(); });
}

TestHttpsServer::~TestHttpsServer() {
    State& s = *state_;
    {
        std::lock_guard lock(s.mutex);
        s.stopping = true;
        // Shutting the sockets down makes blocked TLS reads and writes in connection threads fail
        // promptly.
        for (int fd : s.open_fds) ::shutdown(fd, SHUT_RDWR);
    }
    s.cv.notify_all();
    // The acceptor is joined first, so no thread is added to connections while they are being
    // joined.
    s.acceptor.join();
    for (auto& t : s.connections) t.join();
    ::close(s.listen_fd);
    // Freed only after every connection thread, and every SSL made from this context, has
    // finished.
    SSL_CTX_free(s.ctx);
}

std::string TestHttpsServer::url(std::string_view path) const {
    // The host is an IP address, so only a certificate with an IP subject alternative name matches
    // it.
    return "https://127.0.0.1:" + std::to_string(state_->port) + std::string(path);
}

void TestHttpsServer::route(const std::string& path, TestRoute r) {
    std::lock_guard lock(state_->mutex);
    // Replaces any route already set for the same path.
    state_->routes[path] = std::move(r);
}

std::vector<std::string> TestHttpsServer::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

// --- One machine with an installed executable and a release server -----------------

UpdateWorld::UpdateWorld()
    : old_exe("\x7f" "ELF the installed build " + random_bytes(4096)),
      package("\x7f" "ELF the new build " + random_bytes(300 * 1024)) {
    // dir, pki, signer, server and exe are already built here, in declaration order; exe lives in
    // dir/app, which is made first.
    fs::create_directories(exe.parent_path());
    reset_executable();
    // The bundle holds only the trusted test CA, so certificates from rogue_ca fail verification.
    write_file(dir.path() / "ca.pem", pki.ca.pem());
    // kEndpointPath is this template with the target and version set below filled in, which is the
    // path offer() routes.
    settings.endpoint = server.url("/update/{{target}}/{{current_version}}");
    settings.target = "linux-x86_64";
    settings.current_version = "2.1.20";
    settings.pubkey = signer.public_key();
    settings.executable = exe;
    settings.https.ca_bundle = (dir.path() / "ca.pem").string();
    settings.https.connect_timeout = std::chrono::milliseconds(5000);
    settings.https.stall_timeout = std::chrono::milliseconds(1000);
}

void UpdateWorld::reset_executable() {
    write_file(exe, old_exe);
    // Re-applied on every reset, so exe_mode() reads 0751 until something changes it.
    fs::permissions(exe, static_cast<fs::perms>(kMode));
}

std::string UpdateWorld::release_json(const std::string& version, const std::string& url, const std::string& signature) {
    nlohmann::ordered_json j;
    j["version"] = version;
    j["notes"] = "- FIXED: faster scans\n- ENHANCED: quieter fans";
    j["pub_date"] = "2026-01-02T03:04:05Z";
    // Only the linux-x86_64 entry is written, matching settings.target.
    j["platforms"]["linux-x86_64"] = {{"signature", signature}, {"url", url}};
    return j.dump();
}

void UpdateWorld::offer(const std::string& version, TestRoute pkg, const std::string& signature) {
    // The release metadata points the package URL at /pkg on this same server.
    server.route(kEndpointPath, TestRoute{200, release_json(version, server.url("/pkg"), signature)});
    server.route("/pkg", std::move(pkg));
}

std::vector<std::string> UpdateWorld::app_folder() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(exe.parent_path())) names.push_back(e.path().filename().string());
    // Sorted so comparisons don't depend on directory order. Only the executable's own folder is
    // listed, not dir, which holds ca.pem.
    std::sort(names.begin(), names.end());
    return names;
}

// fs::status follows symlinks, so the mode is that of the file exe resolves to.
fs::perms UpdateWorld::exe_mode() const { return fs::status(exe).permissions(); }

}  // namespace kl::shell::update_fixtures
