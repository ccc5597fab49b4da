// The command table and invoke_handler: the one entry from the page (or kl-invoke)
// into the core.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "api/app.h"
#include "api/args.h"
#include "base/result.h"

namespace kl {

// A command's answer: compact JSON text, or raw bytes (stream_ape_as_wav).
struct Answer {
    std::string body;
    bool raw = false;

    static Answer null() { return Answer{"null", false}; }
    static Answer json(std::string text) { return Answer{std::move(text), false}; }
    static Answer bytes(std::string data) { return Answer{std::move(data), true}; }
};

// Called once with the answer; a failure carries the error text, which the host
// delivers to the page as a JSON string.
using Responder = std::function<void(Result<Answer>)>;

// The start of a command's JSON answer, handed on while the body still works on the rest,
// so that the page can show it at once. The answer's text is every head, in order,
// followed by the body of the answer.
using AnswerHead = std::function<void(std::string text)>;

struct Invocation {
    std::string name;
    Json args;  // the page's argument object
    Responder respond;
    // Where heads go; empty (a host that cannot pass them on): each is put before the body.
    AnswerHead head = {};
};

// Where a command's body runs:
//   MainThread  on the caller's thread, answered before invoke_handler returns.
//   OffTheLoop  the same, but the body reads or writes files or decodes: a caller whose
//               thread paints a window (the bridge) calls it from a thread of its own.
//   Task        on a thread of its own, whoever calls: other commands come while it runs.
enum class RunsOn { MainThread, OffTheLoop, Task };

using CommandBody = std::function<Result<Answer>(const Args& args, AppHandle& app)>;
// A body that may send the start of its answer ahead (`head` is never empty).
using HeadedBody = std::function<Result<Answer>(const Args& args, AppHandle& app, const AnswerHead& head)>;

struct CommandSpec {
    std::string name;
    RunsOn runs_on;
    HeadedBody body;
};

class CommandTable {
public:
    void add(std::string name, RunsOn runs_on, CommandBody body);
    void add_headed(std::string name, RunsOn runs_on, HeadedBody body);
    const CommandSpec* find(std::string_view name) const;
    const std::vector<CommandSpec>& all() const { return commands_; }

private:
    std::vector<CommandSpec> commands_;
};

// The table of every command whose body exists; built once.
const CommandTable& command_table();

// Takes the invocation and answers it now (MainThread, OffTheLoop) or from a task.
// False when the name is unknown: the invocation is dropped unanswered.
bool invoke_handler(Invocation inv, AppHandle& app);
bool invoke_handler(Invocation inv, AppHandle& app, const CommandTable& table);

// The host's text for an unknown command.
std::string command_not_found(std::string_view name);

// A shared state by type, or the dispatcher's error naming its key ("dbManager", "state").
template <class T>
Result<T*> injected(const Args& args, AppHandle& app, std::string_view key) {
    if (T* s = app.states.get<T>()) return s;
    Error e = args.invalid(key, "state not managed for field `" + std::string(key) + "` on command `" +
                                    std::string(args.command) + "`");
    e.kind = ErrorKind::Internal;
    return e;
}

}  // namespace kl
