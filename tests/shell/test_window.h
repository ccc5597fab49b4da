// A window for tests of the toolkit-free shell: a label and nothing else.
#pragma once

#include <string>

#include "shell/shell_window.h"

namespace kl::shell {

struct TestWindow : ShellWindow {
    std::string l = "main";
    const std::string& label() const override { return l; }
    void request_close() override {}
    void minimize() override {}
    void maximize() override {}
    void unmaximize() override {}
    bool is_maximized() const override { return false; }
    bool is_minimized() const override { return false; }
    void start_dragging() override {}
    WindowSize inner_size() const override { return {}; }
    std::string title() const override { return ""; }
    void* native_handle() override { return nullptr; }
};

}  // namespace kl::shell
