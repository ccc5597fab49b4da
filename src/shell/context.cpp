/*
 * Builds the single application context from the configuration and the embedded data, and checks
 * it. It can do this on a separate thread with a fixed stack size, waiting for that thread to
 * finish before returning what it produced.
 */
#include "shell/context.h"

#include <pthread.h>

#include <cstring>

namespace kl::shell {

Result<const AppContext*> build_app_context() {
    auto* ctx = new AppContext();  // lives for the whole run
    ctx->window = &config::kMainWindow;
    ctx->updater = &config::kUpdater;
    ctx->assets = embedded_assets();
    ctx->permissions = configured_permissions();
    ctx->icon_rgba = default_window_icon();

    if (!find_asset(ctx->assets, ctx->window->start_page))
        return make_error("the start page " + std::string(ctx->window->start_page) + " is not among the embedded assets");
    // 32 x 32 x 4 = 4096 bytes are required.
    if (ctx->icon_rgba.size() != size_t{kWindowIconSide} * kWindowIconSide * 4)
        return make_error("the default window icon is not " + std::to_string(kWindowIconSide) + "x" +
                          std::to_string(kWindowIconSide) + " RGBA pixels");
    if (auto s = validate_permissions(ctx->permissions); !s) return std::move(s).take_error();
    return static_cast<const AppContext*>(ctx);
}

namespace {

void* context_thread(void* arg) {
    auto* out = static_cast<ContextOutcome*>(arg);
    auto built = build_app_context();
    if (built) {
        // The outcome lives on the caller's stack; writing it here works only because the caller
        // joins the thread before returning the outcome.
        out->context = *built;
    } else {
        out->failure = ContextFailure::Build;
        out->error = built.error();
    }
    return nullptr;
}

}  // namespace

ContextOutcome build_app_context_on_thread() {
    ContextOutcome outcome;
    pthread_attr_t attr;
    // The pthread functions return the error number instead of setting errno, hence strerror(e).
    if (int e = pthread_attr_init(&attr); e != 0) return {nullptr, ContextFailure::ThreadCreate, std::strerror(e)};
    int e = pthread_attr_setstacksize(&attr, kContextThreadStack);
    pthread_t thread;
    // Creation is attempted only when the stack size was accepted.
    if (e == 0) e = pthread_create(&thread, &attr, context_thread, &outcome);
    pthread_attr_destroy(&attr);
    if (e != 0) return {nullptr, ContextFailure::ThreadCreate, std::strerror(e)};
    pthread_setname_np(thread, "gen-app-context");  // 15 characters at most
    // The outcome is read only after the join, so nothing is shared with the thread while it runs.
    if (int j = pthread_join(thread, nullptr); j != 0) return {nullptr, ContextFailure::ThreadJoin, std::strerror(j)};
    return outcome;
}

}  // namespace kl::shell
