/*
 * Reads typed command arguments out of the page's JSON object and turns every mismatch into the
 * dispatcher's error texts. Each typed getter looks the key up with find and reports an absent key
 * through missing. Any type or range cause from describe_json_value, invalid_type or
 * json_to_unsigned is wrapped by invalid, so a failure reads "invalid args `key` for command
 * `cmd`: cause" with kind BadInput. The path getters reuse the string getters and add one more
 * check, for an embedded NUL, before any name reaches the file system.
 */
#include "api/args.h"

#include <cmath>
#include <limits>

#include "base/json_writer.h"

namespace kl {

// Scalars carry their text in backticks, strings are quoted through json_string, and arrays and
// objects are named only by kind. For example, a JSON true gives "boolean `true`" and 5 gives
// "integer `5`". The default covers the library's remaining kinds, such as binary or discarded
// values.
std::string describe_json_value(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        case Json::value_t::number_integer: return "integer `" + std::to_string(v.get<int64_t>()) + "`";
        case Json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
        case Json::value_t::number_float: return "floating point `" + format_f64(v.get<double>()) + "`";
        case Json::value_t::string: return "string " + json_string(v.get_ref<const std::string&>());
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "value";
    }
}

std::string invalid_type(const Json& v, std::string_view expected) {
    return "invalid type: " + describe_json_value(v) + ", expected " + std::string(expected);
}

// Any JSON number is accepted, integers included, and converted to double; an integer above 2^53
// can lose precision in that conversion.
Result<double> json_to_f64(const Json& v) {
    if (!v.is_number()) return make_error(invalid_type(v, "f64"));
    return v.get<double>();
}

// Takes an unsigned value or a non-negative signed one and checks it against max, so one reader
// serves u32 (max 4294967295) and u64. For example, -3 with type_name "u32" gives "invalid value:
// integer `-3`, expected u32", as does 5000000000. A float such as 1.0, or a string "7", falls to
// the invalid-type cause, because only integer kinds are taken.
Result<uint64_t> json_to_unsigned(const Json& v, uint64_t max, std::string_view type_name) {
    if (v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0)) {
        // In the signed branch the value is already known to be non-negative, so the cast keeps it
        // unchanged.
        uint64_t u = v.is_number_unsigned() ? v.get<uint64_t>() : static_cast<uint64_t>(v.get<int64_t>());
        if (u > max) return make_error("invalid value: integer `" + std::to_string(u) + "`, expected " + std::string(type_name));
        return u;
    }
    if (v.is_number_integer()) {  // negative
        return make_error("invalid value: integer `" + std::to_string(v.get<int64_t>()) + "`, expected " +
                          std::string(type_name));
    }
    return make_error(invalid_type(v, type_name));
}

// The returned pointer points into object itself, so it stays usable only while that Json lives
// and is not changed.
const Json* Args::find(std::string_view key) const {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Every argument error has kind BadInput; injected changes the kind to Internal when a state was
// not registered.
Error Args::invalid(std::string_view key, std::string_view cause) const {
    return make_error(ErrorKind::BadInput, "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
                      "`: " + std::string(cause));
}

// For key "x" on command "c" the whole text reads "invalid args `x` for command `c`: command c
// missing required key x".
Error Args::missing(std::string_view key) const {
    return invalid(key, "command " + std::string(command) + " missing required key " + std::string(key));
}

// A present key whose value is not a string, null included, is refused; only optional_string
// treats null as absent.
Result<std::string> Args::string(std::string_view key) const {
    const Json* v = find(key);
    if (!v) return missing(key);
    if (!v->is_string()) return invalid(key, invalid_type(*v, "a string"));
    return v->get<std::string>();
}

// Absent and null both give an empty optional; any other non-string value is refused.
Result<std::optional<std::string>> Args::optional_string(std::string_view key) const {
    const Json* v = find(key);
    if (!v || v->is_null()) return std::optional<std::string>{};
    if (!v->is_string()) return invalid(key, invalid_type(*v, "a string"));
    return std::optional<std::string>{v->get<std::string>()};
}

Result<bool> Args::boolean(std::string_view key) const {
    const Json* v = find(key);
    if (!v) return missing(key);
    if (!v->is_boolean()) return invalid(key, invalid_type(*v, "a boolean"));
    return v->get<bool>();
}

// The cause from json_to_f64 is wrapped with key and command: "invalid args `k` for command `c`:
// invalid type: ..., expected f64".
Result<double> Args::f64(std::string_view key) const {
    const Json* v = find(key);
    if (!v) return missing(key);
    auto r = json_to_f64(*v);
    if (!r) return invalid(key, r.error());
    return *r;
}

// The type is checked here directly so the cause names f32; integers are accepted and converted
// through their double value before narrowing.
Result<float> Args::f32(std::string_view key) const {
    const Json* v = find(key);
    if (!v) return missing(key);
    if (!v->is_number()) return invalid(key, invalid_type(*v, "f32"));
    return static_cast<float>(v->get<double>());
}

// The range check uses uint32_t's maximum, so 4294967296 is refused with "expected u32" and the
// narrowing cast below never drops bits.
Result<uint32_t> Args::u32(std::string_view key) const {
    const Json* v = find(key);
    if (!v) return missing(key);
    auto r = json_to_unsigned(*v, std::numeric_limits<uint32_t>::max(), "u32");
    if (!r) return invalid(key, r.error());
    return static_cast<uint32_t>(*r);
}

// Only negative and non-integer values fail, since every unsigned value the parser holds fits the
// limit.
Result<uint64_t> Args::u64(std::string_view key) const {
    const Json* v = find(key);
    if (!v) return missing(key);
    auto r = json_to_unsigned(*v, std::numeric_limits<uint64_t>::max(), "u64");
    if (!r) return invalid(key, r.error());
    return *r;
}

// Absent or null gives no value, as in optional_string; a present value must still pass u32's
// range check.
Result<std::optional<uint32_t>> Args::optional_u32(std::string_view key) const {
    const Json* v = find(key);
    if (!v || v->is_null()) return std::optional<uint32_t>{};
    auto r = json_to_unsigned(*v, std::numeric_limits<uint32_t>::max(), "u32");
    if (!r) return invalid(key, r.error());
    return std::optional<uint32_t>{static_cast<uint32_t>(*r)};
}

// Stops at the first non-string element, and the cause quotes only that element while the key
// named is the array's.
Result<std::vector<std::string>> Args::string_array(std::string_view key) const {
    const Json* v = find(key);
    if (!v) return missing(key);
    if (!v->is_array()) return invalid(key, invalid_type(*v, "a sequence"));
    std::vector<std::string> out;
    out.reserve(v->size());
    for (const Json& e : *v) {
        if (!e.is_string()) return invalid(key, invalid_type(e, "a string"));
        out.push_back(e.get<std::string>());
    }
    return out;
}

namespace {

constexpr std::string_view kNulInPath = "path contains a NUL character";

// Searches the whole std::string, whose size counts characters after an embedded NUL, unlike a C
// string.
bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

}  // namespace

// Either form of the error has kind BadInput, so a refused path is reported like any other bad
// argument.
Error Args::nul_in_path(std::string_view key, std::string_view context) const {
    if (context.empty()) return invalid(key, kNulInPath);
    return make_error(ErrorKind::BadInput, std::string(context) + std::string(kNulInPath));
}

// Errors from string (absent key, wrong type) pass through unchanged; only a string that was read
// is checked for NUL.
Result<std::string> Args::path(std::string_view key, std::string_view context) const {
    auto s = string(key);
    if (s && has_nul(*s)) return nul_in_path(key, context);
    return s;
}

// The NUL check runs only when the read succeeded and holds a value, so an absent or null key
// never fails here.
Result<std::optional<std::string>> Args::optional_path(std::string_view key, std::string_view context) const {
    auto s = optional_string(key);
    if (s && *s && has_nul(**s)) return nul_in_path(key, context);
    return s;
}

// A NUL in any element refuses the whole list, and the error does not say which element held it.
Result<std::vector<std::string>> Args::path_array(std::string_view key, std::string_view context) const {
    auto list = string_array(key);
    if (!list) return list;
    for (const std::string& p : *list)
        if (has_nul(p)) return nul_in_path(key, context);
    return list;
}

// Any JSON type is accepted; the pointer points into the argument object, so the caller must use
// it while that object lives.
Result<const Json*> Args::raw(std::string_view key) const {
    const Json* v = find(key);
    if (!v) return missing(key);
    return v;
}

}  // namespace kl
