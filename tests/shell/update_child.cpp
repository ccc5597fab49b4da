// kl-update-child: a process of the update tests that starts downloading the update its
// endpoint offers and then ends, as the application does when its window is closed
// during a download, or waits to be killed.
//   kl-update-child end|wait EXECUTABLE ENDPOINT CA_FILE PUBKEY
// Prints "started" once the download has begun; then "end" ends the process with 0 the
// way the application ends, and "wait" waits for a signal.
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <future>
#include <string>
#include <thread>

#include "base/process_end.h"
#include "shell/update_service.h"

namespace {

struct StartReport : kl::shell::DownloadObserver {
    std::promise<void> begun;
    void started(std::optional<uint64_t>) override { begun.set_value(); }
    void progress(uint64_t) override {}
    void finished() override {}
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6 || (std::string(argv[1]) != "end" && std::string(argv[1]) != "wait")) {
        std::fprintf(stderr, "usage: kl-update-child end|wait EXECUTABLE ENDPOINT CA_FILE PUBKEY\n");
        return 2;
    }
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the test
    kl::shell::UpdateSettings settings;
    settings.executable = argv[2];
    settings.endpoint = argv[3];
    settings.https.ca_bundle = argv[4];
    settings.pubkey = argv[5];
    settings.target = "linux-x86_64";
    settings.current_version = "2.1.20";
    auto offered = kl::shell::check_for_update(settings);
    if (!offered || !offered->has_value()) {
        std::fprintf(stderr, "no update offered: %s\n", offered ? "none" : offered.error().c_str());
        return 1;
    }
    StartReport report;
    std::future<void> begun = report.begun.get_future();
    std::thread([&] {
        kl::Status s = kl::shell::download_and_install(settings, **offered, report);
        std::fprintf(stderr, "the download ended: %s\n", s ? "installed" : s.error().c_str());
        kl::end_process(1);
    }).detach();
    begun.wait();
    std::printf("started\n");
    std::fflush(stdout);
    if (std::string(argv[1]) == "end") kl::end_process(0);
    for (;;) ::pause();
}
