/*
 * Checks an update endpoint for a newer release, then downloads, verifies and installs it over the
 * application's executable. check_for_update fetches at most 1 MiB of release JSON and turns it
 * into an OfferedUpdate only when its version ranks above the running one. download_and_install
 * repeats that test and verifies the signature, along with the target and version it covers,
 * before any download. It then streams the package into a StagedExecutable under size, space and
 * time limits, and verifies the written bytes against the signature before installing. Each error
 * carries a prefix naming the stage that failed.
 */
#include "shell/update_service.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "shell/release_version.h"
#include "shell/staged_executable.h"
#include "shell/update_signature.h"

namespace kl::shell {

namespace {

constexpr size_t kMaxReleaseBytes = 1u << 20;
// PackageReceiver starts with kDownload and switches to kInstall when the local side fails (free
// space or writing), so the prefix names that side.
constexpr std::string_view kInstall = "Failed to install update: ";
constexpr std::string_view kVerify = "Failed to verify update: ";
constexpr std::string_view kDownload = "Failed to download update: ";

// Each search resumes after the inserted text, so a value containing its own placeholder is not
// expanded again.
void replace_all(std::string& s, std::string_view what, std::string_view with) {
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size()))
        s.replace(at, what.size(), with);
}

Error prefixed(std::string_view context, std::string_view cause) {
    return make_error(std::string(context) + std::string(cause));
}

// A text member that may be missing or null.
Result<std::optional<std::string>> optional_text(const nlohmann::json& obj, const char* key) {
    auto it = obj.find(key);
    // An empty string counts as present here, unlike in required_text.
    if (it == obj.end() || it->is_null()) return std::optional<std::string>();
    if (!it->is_string()) return make_error(std::string("the release's `") + key + "` is not text");
    return std::optional<std::string>(it->get<std::string>());
}

// A missing, non-text or empty member gives the same error, for example "the release has no
// `url`".
Result<std::string> required_text(const nlohmann::json& obj, const char* key, std::string_view where) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
        return make_error(std::string(where) + " has no `" + key + "`");
    return it->get<std::string>();
}

// Whether `version` ranks above the running version; an unreadable version never does.
Result<bool> is_newer(std::string_view version, std::string_view current) {
    // An unreadable running or offered version is an error that names which one failed; equal
    // versions count as not newer.
    auto cur = parse_release_version(current);
    if (!cur) return make_error("the running version `" + std::string(current) + "` is not a version");
    auto offered = parse_release_version(version);
    if (!offered) return make_error("the release's version `" + std::string(version) + "` is not a version");
    return compare_versions(*offered, *cur) > 0;
}

Result<std::optional<OfferedUpdate>> read_release(const std::string& text, const UpdateSettings& settings) {
    auto doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return make_error("the release is not a JSON object");
    auto version = required_text(doc, "version", "the release");
    if (!version) return std::move(version).take_error();
    auto newer = is_newer(*version, settings.current_version);
    if (!newer) return std::move(newer).take_error();
    // A release that is not newer ends with no offer before notes, date, url or signature are
    // read, so problems in those members are not reported for it.
    if (!*newer) return std::optional<OfferedUpdate>();

    OfferedUpdate u;
    u.current_version = settings.current_version;
    u.version = *version;
    auto notes = optional_text(doc, "notes");
    if (!notes) return std::move(notes).take_error();
    u.notes = std::move(*notes);
    auto date = optional_text(doc, "pub_date");
    if (!date) return std::move(date).take_error();
    u.pub_date = std::move(*date);

    // Either a table of packages by target, or the one package of the asked-for target.
    const nlohmann::json* package = &doc;
    std::string where = "the release";
    // When a "platforms" member is present, it must be an object holding an object under
    // settings.target, and url and signature come from that entry. Without "platforms", they are
    // read from the top level.
    if (auto platforms = doc.find("platforms"); platforms != doc.end()) {
        auto it = platforms->is_object() ? platforms->find(settings.target) : platforms->end();
        if (!platforms->is_object() || it == platforms->end() || !it->is_object())
            return make_error("the release has no package for " + settings.target);
        package = &*it;
        where = "the release's package for " + settings.target;
    }
    auto url = required_text(*package, "url", where);
    if (!url) return std::move(url).take_error();
    if (url->rfind("https://", 0) != 0) return make_error(where + " is not at an HTTPS address");
    auto signature = required_text(*package, "signature", where);
    if (!signature) return std::move(signature).take_error();
    u.url = std::move(*url);
    u.signature = std::move(*signature);
    return std::optional<OfferedUpdate>(std::move(u));
}

// The package's signature must name this build's target and the offered version, which
// must be newer than the running one: an older release, genuinely signed, offered under
// a higher number is refused. Both other versions were read when the offer was checked.
Status check_signed_release(const SignedRelease& release, const OfferedUpdate& update, const UpdateSettings& settings) {
    if (release.target != settings.target)
        return make_error("the package is signed for " + release.target + ", not for " + settings.target);
    auto signed_as = parse_release_version(release.version);
    if (!signed_as) return make_error("the package's signed version `" + release.version + "` is not a version");
    // Dereferencing these parse results relies on is_newer having already read both versions in
    // download_and_install.
    if (compare_versions(*signed_as, *parse_release_version(settings.current_version)) <= 0)
        return make_error("the package is signed as version " + release.version +
                          ", which is not newer than the running version " + settings.current_version);
    // Versions are compared by rank, not by text, so a package signed as "2.0.0+a" matches an
    // offered "2.0.0".
    if (compare_versions(*signed_as, *parse_release_version(update.version)) != 0)
        return make_error("the package is signed as version " + release.version + ", not as the offered " + update.version);
    return {};
}

// The longest a download may take: the package's size at the slowest rate allowed (the
// largest package when no size is declared), in whole seconds, and never below the floor.
std::chrono::milliseconds download_time_limit(const UpdateLimits& limits, std::optional<uint64_t> length) {
    // For example, 50000000 declared bytes at a minimum rate of 100000 bytes per second give 500
    // s, rounded up (50000001 bytes give 501 s), unless the floor is larger. A declared length
    // above the maximum is clamped to the maximum, and a zero rate counts as 1.
    uint64_t bytes = std::min(length.value_or(limits.max_package_bytes), limits.max_package_bytes);
    uint64_t rate = std::max<uint64_t>(limits.download_min_bytes_per_second, 1);
    auto by_size = std::chrono::seconds((bytes + rate - 1) / rate);
    return std::max<std::chrono::milliseconds>(limits.download_time_floor, by_size);
}

// Takes the package from the network into the staged file: the declared and the actual
// size within the limit and the declared size within the free space beside the executable.
struct PackageReceiver {
    // The callbacks capture this, so the object must stay where it was built; the deleted copy
    // constructor also removes the implicit move.
    PackageReceiver(const UpdateSettings& settings, StagedExecutable& staged, DownloadObserver& observer) {
        const uint64_t max = settings.limits.max_package_bytes;
        // Without a declared length, neither the size nor the free space is checked here; the data
        // callback then enforces the size as bytes arrive.
        receiver.start = [this, max, &staged, &observer](long status, std::optional<uint64_t> length) -> Status {
            if (status != 200) return make_error("the server answered HTTP " + std::to_string(status));
            if (length) {
                if (*length > max)
                    return make_error("the package is " + std::to_string(*length) + " bytes, more than the " +
                                      std::to_string(max) + " bytes an update may have");
                if (Status s = staged.check_room_for(*length); !s) {
                    context = kInstall;
                    return s;
                }
            }
            observer.started(length);
            return {};
        };
        receiver.data = [this, max, &staged, &observer](std::string_view bytes) -> Status {
            // The running total is checked before writing, so the chunk that crosses the maximum
            // is never written. progress receives each chunk's size, not the total.
            received += bytes.size();
            if (received > max)
                return make_error("the package is larger than the " + std::to_string(max) + " bytes an update may have");
            if (Status s = staged.write(bytes); !s) {
                context = kInstall;
                return s;
            }
            observer.progress(bytes.size());
            return {};
        };
    }
    PackageReceiver(const PackageReceiver&) = delete;

    HttpsReceiver receiver;
    std::string_view context = kDownload;  // of the failure that ended the transfer
    uint64_t received = 0;
};

}  // namespace

// Values are inserted as they are, with no URL escaping.
std::string update_endpoint_url(const UpdateSettings& settings) {
    std::string url = settings.endpoint;
    replace_all(url, "{{target}}", settings.target);
    replace_all(url, "{{current_version}}", settings.current_version);
    return url;
}

Result<std::optional<OfferedUpdate>> check_for_update(const UpdateSettings& settings) {
    constexpr std::string_view kContext = "Failed to check for updates: ";
    long status = 0;
    std::string body;
    HttpsReceiver receiver;
    // A 204 status means no update is offered; any status other than 200 or 204 ends the transfer
    // with an error.
    receiver.start = [&](long s, std::optional<uint64_t>) -> Status {
        status = s;
        if (s != 200 && s != 204) return make_error("the server answered HTTP " + std::to_string(s));
        return {};
    };
    receiver.data = [&](std::string_view bytes) -> Status {
        if (body.size() + bytes.size() > kMaxReleaseBytes) return make_error("the release is larger than 1 MiB");
        body.append(bytes);
        return {};
    };
    HttpsOptions https = settings.https;
    // The check gets one fixed time limit, whatever length the server declares.
    https.time_limit = [limit = settings.limits.check_time](std::optional<uint64_t>) { return limit; };
    if (Status s = https_get(update_endpoint_url(settings), https, receiver); !s) return prefixed(kContext, s.error());
    if (status == 204) return std::optional<OfferedUpdate>();
    auto release = read_release(body, settings);
    if (!release) return prefixed(kContext, release.error());
    return release;
}

Status download_and_install(const UpdateSettings& settings, const OfferedUpdate& update, DownloadObserver& observer) {
    auto newer = is_newer(update.version, settings.current_version);
    if (!newer) return prefixed(kInstall, newer.error());
    // Newness is tested again, independently of check_for_update, so an offer not above the
    // running version is refused before any key, network or file work.
    if (!*newer)
        return prefixed(kInstall, "version " + update.version + " is not newer than the running version " +
                                      settings.current_version);
    auto key = parse_public_key(settings.pubkey);
    if (!key) return prefixed(kVerify, key.error());
    auto signature = parse_signature(update.signature);
    if (!signature) return prefixed(kVerify, signature.error());
    // What the signature was made for is known before a byte is downloaded.
    auto release = verify_signed_release(*signature, *key);
    if (!release) return prefixed(kVerify, release.error());
    if (Status s = check_signed_release(*release, update, settings); !s) return prefixed(kVerify, s.error());
    if (settings.executable.empty()) return prefixed(kInstall, "the application's executable is not known");

    // The staged file is created only after every check has passed. If the transfer or the
    // verification fails, the staged file is not installed and the old executable is left
    // unchanged.
    auto staged = StagedExecutable::beside(settings.executable);
    if (!staged) return prefixed(kInstall, staged.error());
    PackageReceiver package(settings, *staged, observer);
    HttpsOptions https = settings.https;
    https.time_limit = [limits = settings.limits](std::optional<uint64_t> length) {
        return download_time_limit(limits, length);
    };
    if (Status s = https_get(update.url, https, package.receiver); !s) return prefixed(package.context, s.error());
    observer.finished();
    // The bytes are verified through the staged file's descriptor after the whole transfer, so
    // install runs only on a package that matches the signature.
    if (Status s = verify_package(staged->fd(), *signature, *key); !s) return prefixed(kVerify, s.error());
    if (Status s = staged->install(); !s) return prefixed(kInstall, s.error());
    return {};
}

}  // namespace kl::shell
