/*
 * Runs one HTTPS GET on a libcurl easy handle whose callbacks share a Transfer record. on_body
 * announces the answer to the receiver at its first byte and then passes on each piece.
 * on_progress enforces the overall time limit and the stall timeout. After the transfer, https_get
 * picks the error to report from the flags the callbacks left.
 */
#include "shell/https_get.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "config/app_config.h"

namespace kl::shell {

namespace {

using Clock = std::chrono::steady_clock;

struct Transfer {
    CURL* curl = nullptr;
    HttpsReceiver* receiver = nullptr;
    const HttpsOptions* options = nullptr;
    bool started = false;
    std::optional<uint64_t> declared_length;
    std::optional<Error> receiver_error;
    bool stalled = false;
    std::optional<std::chrono::milliseconds> overran;  // the time limit that ended the transfer
    // Starts at -1, so the first progress call counts as activity.
    curl_off_t last_count = -1;
    const Clock::time_point begun = Clock::now();
    Clock::time_point last_activity = begun;

    Status start() {
        started = true;
        long status = 0;
        // Read at the first body byte, these values belong to the final answer after any
        // redirects.
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        curl_off_t length = -1;
        curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        if (length >= 0) declared_length = static_cast<uint64_t>(length);
        return receiver->start(status, declared_length);
    }
};

size_t on_body(char* ptr, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    if (!t->started) {
        if (Status s = t->start(); !s) {
            t->receiver_error = std::move(s).take_error();
            // This ends the transfer; https_get returns the stored error, not curl's write
            // failure.
            return CURL_WRITEFUNC_ERROR;
        }
    }
    if (Status s = t->receiver->data(std::string_view(ptr, n)); !s) {
        t->receiver_error = std::move(s).take_error();
        return CURL_WRITEFUNC_ERROR;
    }
    return n;
}

// Called often while bytes move and about once a second while they do not.
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* t = static_cast<Transfer*>(user);
    auto now = Clock::now();
    if (t->options->time_limit) {
        // Asked again on every call, because the declared length is known only once the body has
        // started.
        auto limit = t->options->time_limit(t->declared_length);
        if (now - t->begun >= limit) {
            t->overran = limit;
            return 1;  // ends the transfer
        }
    }
    // Any change in the byte count, in either direction, resets the stall clock.
    if (dlnow + ulnow != t->last_count) {
        t->last_count = dlnow + ulnow;
        t->last_activity = now;
        return 0;
    }
    if (now - t->last_activity >= t->options->stall_timeout) {
        t->stalled = true;
        return 1;
    }
    return 0;
}

void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// "30 s", or "1500 ms" for a time that is not whole seconds.
std::string duration_text(std::chrono::milliseconds d) {
    // 30000 gives "30 s"; 1500 gives "1500 ms".
    if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
    return std::to_string(d.count()) + " ms";
}

}  // namespace

Status https_get(const std::string& url, const HttpsOptions& options, HttpsReceiver& receiver) {
    init_curl_once();
    // curl_easy_cleanup frees the handle on every return.
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
    if (!handle) return make_error("cannot start an HTTPS transfer");
    CURL* c = handle.get();
    Transfer t;
    t.curl = c;
    t.receiver = &receiver;
    t.options = &options;
    char errbuf[CURL_ERROR_SIZE] = {0};
    std::string agent = std::string(config::kProductName) + "/" + config::kVersion;

    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    // TLS 1.2 is the lowest version accepted.
    curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    if (!options.ca_bundle.empty()) {
        curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_bundle.c_str());
        curl_easy_setopt(c, CURLOPT_CAPATH, static_cast<char*>(nullptr));  // only the given CAs
    }
    // Keeps libcurl from using signals for its timeouts, as needed when transfers run off the main
    // thread.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
    curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);

    CURLcode rc = curl_easy_perform(c);
    // Checked in this order because a callback's abort also makes rc a failure, and the recorded
    // cause gives the more exact message.
    if (t.receiver_error) return std::move(*t.receiver_error);
    if (t.overran) return make_error("the server took longer than the " + duration_text(*t.overran) + " allowed");
    if (t.stalled) return make_error("the server sent nothing for " + duration_text(options.stall_timeout));
    // The error buffer holds curl's detailed text when it was filled; otherwise the generic text
    // for the code is used.
    if (rc != CURLE_OK) return make_error(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
    // An empty body never calls on_body, so the receiver is started here with the status and the
    // length.
    if (!t.started) return t.start();
    return {};
}

}  // namespace kl::shell
