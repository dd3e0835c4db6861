// The Echo servant that `talon serve` and `talon demo` publish.
//
//   echo        octet sequence -> the same sequence
//   echo_string string         -> the same string
//   add         long, long     -> their sum (wrapping)
//   ping        nothing        -> an empty body (nothing when oneway)
//   count       nothing        -> ulong: requests received, this one included
//   fail        ulong code     -> that code as the handler's result, so the
//                                 ORB sends the system exception
//   anything else              -> BAD_OPERATION (508)
//
// Arguments are read in the request's byte order; an operation matches only
// when it carries its NUL, as clients send it.
#ifndef TALON_TOOL_ECHO_H
#define TALON_TOOL_ECHO_H

#include <cstdint>

#include "talon.hpp"

namespace tool {

class EchoServant {
public:
    void operator()(talon::Request &request);

private:
    uint32_t received_ = 0;
};

} // namespace tool

#endif
