#include "echo.h"

namespace tool {

void EchoServant::operator()(talon::Request &request)
{
    tally_->add(slot_);
    talon::Reader &args = request.args();
    if (request.is("echo")) {
        std::span<const uint8_t> octets = args.get_seq_view();
        request.reply([&](talon::Writer &w) { w.put_seq(octets); });
    } else if (request.is("echo_string")) {
        // A string has the wire form of a sequence whose last octet is its
        // NUL; echo those octets exactly (the null string included).
        std::span<const uint8_t> octets = args.get_seq_view();
        if (!octets.empty() && octets.back() != 0)
            throw talon::Error(NB_TALON_MARSHAL, "a string without its NUL");
        request.reply([&](talon::Writer &w) { w.put_seq(octets); });
    } else if (request.is("add")) {
        // Sum in uint32_t: signed overflow would be undefined, and the wire
        // value wraps.
        uint32_t a = static_cast<uint32_t>(args.get_long());
        uint32_t b = static_cast<uint32_t>(args.get_long());
        int32_t sum = static_cast<int32_t>(a + b);
        request.reply([&](talon::Writer &w) { w.put_long(sum); });
    } else if (request.is("ping")) {
        if (!request.oneway())
            request.reply();
    } else if (request.is("count")) {
        uint32_t count = tally_->total();
        request.reply([&](talon::Writer &w) { w.put_ulong(count); });
    } else if (request.is("fail")) {
        nb_result code = static_cast<nb_result>(args.get_ulong());
        // 0 would leave a two-way request without any reply; answer it.
        if (code == 0) {
            if (!request.oneway())
                request.reply();
            return;
        }
        throw talon::Error(code, "fail");
    } else {
        throw talon::Error(NB_TALON_BAD_OPERATION, "unknown operation");
    }
}

} // namespace tool
