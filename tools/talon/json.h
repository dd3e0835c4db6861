// JSON output of the client commands and decode (--json): one object per
// result on standard output, one line each.
#ifndef TALON_TOOL_JSON_H
#define TALON_TOOL_JSON_H

#include <chrono>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "cli.h"
#include "talon.hpp"

namespace tool {

using Json = nlohmann::ordered_json;

// Text that is not UTF-8 (a peer's string may be anything) is written with
// U+FFFD in place of the bad octets instead of failing the output. A write
// that fails throws OutputError.
inline void print_json(const Json &object)
{
    std::string text = object.dump(-1, ' ', false, Json::error_handler_t::replace);
    std::printf("%s\n", text.c_str());
    flush_output();
}

inline double to_ms(std::chrono::steady_clock::duration elapsed)
{
    return std::chrono::duration<double, std::milli>(elapsed).count();
}

// "ok": false with the code, its name and what it means.
inline void put_failure(Json &object, const talon::Error &error)
{
    object["ok"] = false;
    object["code"] = error.code();
    object["name"] = talon::result_name(error.code());
    object["message"] = error.what();
}

} // namespace tool

#endif
