#include "e2e/e2e_hooks.h"

#include <cstdlib>
#include <fstream>
#include <mutex>

#include "scan/session.h"
#include "shell/updater_plugin.h"

namespace kl::e2e {

std::function<bool(Invocation, AppHandle&)> with_test_commands(std::function<bool(Invocation, AppHandle&)> next) {
    return [next](Invocation inv, AppHandle& app) -> bool {
        Args args{inv.args, inv.name};
        if (inv.name == "e2e_set_scan_running") {
            auto running = args.boolean("running");
            if (!running) return inv.respond(std::move(running).take_error()), true;
            auto* scan = app.states.get<ScanState>();
            if (!scan) return inv.respond(make_error("no ScanState")), true;
            std::lock_guard lock(scan->active_scan->mutex);
            if (*running) scan->active_scan->control = std::make_shared<ScanControl>();
            else scan->active_scan->control.reset();
            inv.respond(Answer::null());
            return true;
        }
        if (inv.name == "e2e_bytes") {
            std::string bytes;
            for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
            inv.respond(Answer::bytes(std::move(bytes)));
            return true;
        }
        if (inv.name == "e2e_touch") {
            auto path = args.string("path");
            if (!path) return inv.respond(std::move(path).take_error()), true;
            std::ofstream(*path).put('x');
            inv.respond(Answer::null());
            return true;
        }
        return next(std::move(inv), app);
    };
}

void use_test_update_server(shell::ShellBuilder& builder) {
    const char* endpoint = std::getenv("KL_E2E_UPDATE_ENDPOINT");
    if (!endpoint) return;
    shell::UpdateSettings settings = shell::shipped_update_settings();
    settings.endpoint = endpoint;
    if (const char* ca = std::getenv("KL_E2E_UPDATE_CA")) settings.https.ca_bundle = ca;
    if (const char* key = std::getenv("KL_E2E_UPDATE_PUBKEY")) settings.pubkey = key;
    for (auto& p : builder.plugins)
        if (p.name == "updater") p = shell::updater_plugin(std::move(settings));
}

}  // namespace kl::e2e
