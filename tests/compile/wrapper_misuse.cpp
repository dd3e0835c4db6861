// Uses of talon.hpp the compiler must refuse, one per macro, beside the
// correct use (no macro), which must compile: a call on a temporary Object,
// whose results would go with it, and a call whose results are dropped.
#include <string>

#include "talon.hpp"

int first_result(talon::Object &object)
{
#if defined(CALL_ON_A_TEMPORARY)
    return talon::Object::from_url("iiop://127.0.0.1:1/Calc").call("count").results().get_long();
#elif defined(CALL_WITH_ARGUMENTS_ON_A_TEMPORARY)
    talon::ReplyView view =
        talon::Object::from_url("iiop://127.0.0.1:1/Calc").call("sum", [](talon::Writer &w) { w.put_long(1); });
    return view.results().get_long();
#elif defined(CALL_ON_A_MOVED_OBJECT)
    return std::move(object).call("count").results().get_long();
#elif defined(DISCARDED_CALL)
    object.call("count");
    return 0;
#else
    talon::Reply kept = object.call("sum", [](talon::Writer &w) { w.put_long(1); });
    return object.call("count").results().get_long() + kept.results().get_long();
#endif
}
