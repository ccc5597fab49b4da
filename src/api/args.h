// Taking command arguments out of the page's JSON object, with the dispatcher's
// error texts: "invalid args `key` for command `cmd`: " and the cause.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace kl {

using Json = nlohmann::json;

struct Args {
    const Json& object;  // the page's arguments; not an object means every key is missing
    std::string_view command;

    const Json* find(std::string_view key) const;  // nullptr when missing

    Error invalid(std::string_view key, std::string_view cause) const;
    Error missing(std::string_view key) const;

    Result<std::string> string(std::string_view key) const;
    Result<std::optional<std::string>> optional_string(std::string_view key) const;
    Result<bool> boolean(std::string_view key) const;
    Result<double> f64(std::string_view key) const;
    Result<float> f32(std::string_view key) const;
    Result<uint32_t> u32(std::string_view key) const;
    Result<uint64_t> u64(std::string_view key) const;
    Result<std::optional<uint32_t>> optional_u32(std::string_view key) const;
    Result<std::vector<std::string>> string_array(std::string_view key) const;
    // Strings that name files or folders. A NUL character would cut the name short at the
    // system's interface, so such a path is refused with the command's own context text
    // followed by "path contains a NUL character" (an empty context gives the
    // "invalid args" text), before anything is opened.
    Result<std::string> path(std::string_view key, std::string_view context) const;
    Result<std::optional<std::string>> optional_path(std::string_view key, std::string_view context) const;
    Result<std::vector<std::string>> path_array(std::string_view key, std::string_view context) const;
    // The raw JSON value of a required key, for records with readers of their own.
    Result<const Json*> raw(std::string_view key) const;

private:
    Error nul_in_path(std::string_view key, std::string_view context) const;
};

// How the JSON reader names a value it did not expect: "integer `5`", "string \"x\"", "null".
std::string describe_json_value(const Json& v);
// "invalid type: <value>, expected <what>"
std::string invalid_type(const Json& v, std::string_view expected);

// Reading numbers with the reader's own causes (shared with record readers).
Result<double> json_to_f64(const Json& v);
Result<uint64_t> json_to_unsigned(const Json& v, uint64_t max, std::string_view type_name);

}  // namespace kl
