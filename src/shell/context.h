// The application context handed to the shell at start: the configuration, the embedded
// assets, the permission tables and the default window icon. Built once, never changed.
#pragma once

#include <span>

#include "base/result.h"
#include "config/app_config.h"
#include "shell/assets.h"
#include "shell/permissions.h"

namespace kl::shell {

struct AppContext {
    const config::WindowConfig* window = nullptr;
    const config::UpdaterConfig* updater = nullptr;
    AssetTable assets;
    PermissionTable permissions;
    std::span<const unsigned char> icon_rgba;  // kWindowIconSide x kWindowIconSide x 4
};

// Builds and checks the context (start page present, icon complete, permissions known).
Result<const AppContext*> build_app_context();

inline constexpr size_t kContextThreadStack = 8u * 1024u * 1024u;

// How building the context on its own thread can fail.
enum class ContextFailure { None, ThreadCreate, ThreadJoin, Build };

struct ContextOutcome {
    const AppContext* context = nullptr;
    ContextFailure failure = ContextFailure::None;
    std::string error;  // the system's or the builder's text
};

// Runs build_app_context on a new thread with an 8 MiB stack and waits for it.
ContextOutcome build_app_context_on_thread();

}  // namespace kl::shell
