/*
 * Holds the registered commands and dispatches an invocation to the one whose name matches. add
 * wraps a plain body into a headed one that ignores its head, so every spec stores one body type.
 * find walks the list in registration order, so the first command added under a name is the one
 * run. invoke_handler runs MainThread and OffTheLoop bodies at once on the caller's thread and
 * Task bodies on a detached thread, and the responder receives the body's answer or an error.
 */
#include "api/command_table.h"

#include <exception>
#include <memory>

#include "api/commands.h"
#include "base/worker_threads.h"

namespace kl {

void CommandTable::add(std::string name, RunsOn runs_on, CommandBody body) {
    add_headed(std::move(name), runs_on,
               [body = std::move(body)](const Args& args, AppHandle& app, const AnswerHead&) { return body(args, app); });
}

void CommandTable::add_headed(std::string name, RunsOn runs_on, HeadedBody body) {
    commands_.push_back(CommandSpec{std::move(name), runs_on, std::move(body)});
}

const CommandSpec* CommandTable::find(std::string_view name) const {
    for (const auto& c : commands_) {
        if (c.name == name) return &c;
    }
    return nullptr;
}

// Built on the first call under the language's thread-safe static initialisation, so concurrent
// first callers register the commands only once.
const CommandTable& command_table() {
    static const CommandTable* table = [] {
        auto* t = new CommandTable();  // never destroyed: tasks may outlive main
        register_all_commands(*t);
        return t;
    }();
    return *table;
}

std::string command_not_found(std::string_view name) { return "Command " + std::string(name) + " not found"; }

namespace {

// Bodies report failures as error texts; anything thrown past them (out of memory, a
// library's own exception) still becomes an answer rather than the end of the process.
Result<Answer> run_body(const CommandSpec& spec, const Invocation& inv, AppHandle& app) {
    try {
        Args args{inv.args, spec.name};
        if (inv.head) return spec.body(args, app, inv.head);
        // A host that passes heads on gets them as they are sent; otherwise they are gathered and
        // put before the body only on success, so a failed command answers with just its error
        // text.
        std::string heads;
        auto r = spec.body(args, app, [&heads](std::string text) { heads += text; });
        if (r.ok() && !heads.empty()) r->body = std::move(heads) + r->body;
        return r;
    } catch (const std::exception& e) {
        return make_error(spec.name + " failed: " + e.what());
    } catch (...) {
        return make_error(spec.name + " failed");
    }
}

}  // namespace

bool invoke_handler(Invocation inv, AppHandle& app) { return invoke_handler(std::move(inv), app, command_table()); }

bool invoke_handler(Invocation inv, AppHandle& app, const CommandTable& table) {
    const CommandSpec* spec = table.find(inv.name);
    if (!spec) return false;
    // OffTheLoop runs here exactly like MainThread; moving it off a painting thread is up to the
    // caller.
    if (spec->runs_on != RunsOn::Task) {
        inv.respond(run_body(*spec, inv, app));
        return true;
    }
    // The invocation moves into a shared_ptr owned by the detached thread, but spec and app are
    // captured by pointer and reference, so the table and the AppHandle must outlive the task.
    auto shared = std::make_shared<Invocation>(std::move(inv));
    auto started = spawn_detached([shared, spec, &app] {
        shared->respond(run_body(*spec, *shared, app));
    });
    // When no thread starts, the spawn error becomes the answer, so the caller still hears back;
    // true is returned because the name was known.
    if (!started) shared->respond(std::move(started).take_error());
    return true;
}

}  // namespace kl
