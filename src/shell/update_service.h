// The update service behind the updater plugin: asks the release endpoint whether a
// newer version exists, downloads its package beside the running executable, checks the
// package's signature against the configured public key and installs it by rename.
// The signature's trusted comment must name the offered version and this build's target
// (update_signature.h), and UpdateLimits bound what the endpoint can make it write or
// wait for.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"
#include "config/app_config.h"
#include "shell/https_get.h"

namespace kl::shell {

// By default the shipped configuration's (config::kUpdater).
struct UpdateLimits {
    uint64_t max_package_bytes = config::kUpdater.max_package_bytes;
    std::chrono::milliseconds check_time = std::chrono::seconds(config::kUpdater.check_seconds);
    std::chrono::milliseconds download_time_floor = std::chrono::seconds(config::kUpdater.download_floor_seconds);
    uint64_t download_min_bytes_per_second = config::kUpdater.download_min_bytes_per_second;
};

struct UpdateSettings {
    std::string endpoint;         // "{{target}}" and "{{current_version}}" are replaced
    std::string target;           // "linux-x86_64"
    std::string current_version;  // the running version
    std::string pubkey;           // Base64 of the public-key file
    std::filesystem::path executable;  // the file an update replaces
    HttpsOptions https;                // its time_limit is set from `limits` for each transfer
    UpdateLimits limits;
};

// A release newer than the running version, as the endpoint described it.
struct OfferedUpdate {
    std::string current_version;
    std::string version;
    std::optional<std::string> notes;     // the release notes
    std::optional<std::string> pub_date;  // as the endpoint wrote it
    std::string url;                      // the package for our target
    std::string signature;                // Base64 of its detached signature file
};

// The download's reports, in order: started once, progress for every piece, finished
// when every byte is in (before the signature check and the install).
class DownloadObserver {
public:
    virtual ~DownloadObserver() = default;
    virtual void started(std::optional<uint64_t> content_length) = 0;
    virtual void progress(uint64_t chunk_length) = 0;
    virtual void finished() = 0;
};

// The endpoint address for these settings.
std::string update_endpoint_url(const UpdateSettings& settings);

// Nothing when the endpoint answers 204 or offers a version that is not newer.
Result<std::optional<OfferedUpdate>> check_for_update(const UpdateSettings& settings);

// Downloads, verifies and installs `update`. On any failure the executable is left as
// it was and no downloaded file remains. Downloads left beside the executable by ended
// processes are removed first.
Status download_and_install(const UpdateSettings& settings, const OfferedUpdate& update, DownloadObserver& observer);

}  // namespace kl::shell
