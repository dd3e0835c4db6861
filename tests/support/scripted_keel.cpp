// The interposed keel calls and the script they follow. These definitions sit
// in the test program itself, so they take precedence over libkeel.so's; the
// real functions are reached with dlsym(RTLD_NEXT, ...). Every test program
// whose talon code calls them links them in, whether it uses ScriptedKeel or
// not; without a ScriptedKeel alive they only pass each call on.
#include "scripted_keel.h"

#include <dlfcn.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <vector>

namespace {

// One scripted step: a non-zero result is returned with nothing moved; a
// zero result passes the call on with at most `limit` octets (0: none, and
// the real function is not called).
struct Step {
    nb_result result;
    uint32_t limit;
};

struct Script {
    std::mutex lock;
    bool active = false;
    std::deque<Step> sends;
    std::deque<Step> recvs;
    std::deque<nb_result> waits;
    std::deque<nb_result> registrations;
    std::vector<ScriptedKeel::SendCall> send_calls;
    std::vector<ScriptedKeel::RecvCall> recv_calls;
    std::vector<ScriptedKeel::WaitCall> wait_calls;
    std::vector<ScriptedKeel::Registration> registration_calls;
    std::vector<ScriptedKeel::Unregistration> unregistration_calls;

    void clear()
    {
        sends.clear();
        recvs.clear();
        waits.clear();
        registrations.clear();
        send_calls.clear();
        recv_calls.clear();
        wait_calls.clear();
        registration_calls.clear();
        unregistration_calls.clear();
    }
};

Script &script()
{
    static Script instance;
    return instance;
}

template <typename T> bool take_next(std::deque<T> &steps, T *step)
{
    if (steps.empty())
        return false;
    *step = steps.front();
    steps.pop_front();
    return true;
}

template <typename F> F real(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

using SendFn = nb_result (*)(nb_socket, const void *, uint32_t, uint32_t *);
using RecvFn = nb_result (*)(nb_socket, void *, uint32_t, uint32_t *, nb_ipv4_address *, uint16_t *, void *, void *);
using WaitFn = nb_result (*)(nb_socket, uint32_t, int);
using RegisterFn = nb_result (*)(nb_keel, nb_socket, uint32_t, void *, nb_keel_handler, void *);
using UnregisterFn = nb_result (*)(nb_keel, nb_socket);

nb_result real_send(nb_socket socket, const void *octets, uint32_t length, uint32_t *written)
{
    static const SendFn fn = real<SendFn>("nb_socket_send");
    return fn != nullptr ? fn(socket, octets, length, written) : NB_KEEL_ERR_ARGUMENT;
}

nb_result real_recvfrom(nb_socket socket, void *room, uint32_t room_length, uint32_t *received,
                        nb_ipv4_address *address, uint16_t *port, void *reserved_a, void *reserved_b)
{
    static const RecvFn fn = real<RecvFn>("nb_socket_recvfrom");
    return fn != nullptr ? fn(socket, room, room_length, received, address, port, reserved_a, reserved_b)
                         : NB_KEEL_ERR_ARGUMENT;
}

} // namespace

ScriptedKeel::ScriptedKeel()
{
    std::lock_guard<std::mutex> guard(script().lock);
    script().clear();
    script().active = true;
}

ScriptedKeel::~ScriptedKeel()
{
    std::lock_guard<std::mutex> guard(script().lock);
    script().clear();
    script().active = false;
}

void ScriptedKeel::send_takes(uint32_t limit)
{
    std::lock_guard<std::mutex> guard(script().lock);
    script().sends.push_back(Step{0, limit});
}

void ScriptedKeel::send_answers(nb_result result)
{
    std::lock_guard<std::mutex> guard(script().lock);
    script().sends.push_back(Step{result, 0});
}

void ScriptedKeel::recv_takes(uint32_t limit)
{
    std::lock_guard<std::mutex> guard(script().lock);
    script().recvs.push_back(Step{0, limit});
}

void ScriptedKeel::recv_answers(nb_result result)
{
    std::lock_guard<std::mutex> guard(script().lock);
    script().recvs.push_back(Step{result, 0});
}

void ScriptedKeel::wait_answers(nb_result result)
{
    std::lock_guard<std::mutex> guard(script().lock);
    script().waits.push_back(result);
}

void ScriptedKeel::register_answers(nb_result result)
{
    std::lock_guard<std::mutex> guard(script().lock);
    script().registrations.push_back(result);
}

const std::vector<ScriptedKeel::SendCall> &ScriptedKeel::sends() const
{
    return script().send_calls;
}

const std::vector<ScriptedKeel::RecvCall> &ScriptedKeel::recvs() const
{
    return script().recv_calls;
}

const std::vector<ScriptedKeel::WaitCall> &ScriptedKeel::waits() const
{
    return script().wait_calls;
}

const std::vector<ScriptedKeel::Registration> &ScriptedKeel::registrations() const
{
    return script().registration_calls;
}

const std::vector<ScriptedKeel::Unregistration> &ScriptedKeel::unregistrations() const
{
    return script().unregistration_calls;
}

// The lock is not held across the real calls: a blocking receive must not
// stop a peer thread from sending.
extern "C" {

nb_result nb_socket_send(nb_socket socket, const void *octets, uint32_t length, uint32_t *written)
{
    Script &s = script();
    Step step{0, UINT32_MAX};
    bool active;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        active = s.active;
        if (active)
            take_next(s.sends, &step);
    }
    nb_result rc = 0;
    if (written != nullptr)
        *written = 0;
    if (step.result != 0)
        rc = step.result;
    else if (step.limit > 0)
        rc = real_send(socket, octets, std::min(length, step.limit), written);
    if (active) {
        std::lock_guard<std::mutex> guard(s.lock);
        s.send_calls.push_back(ScriptedKeel::SendCall{socket, length, written != nullptr ? *written : 0, rc});
    }
    return rc;
}

// A gathered send is one scripted send of the pieces joined; unscripted it
// is the real gathered send.
nb_result nb_socket_sendv(nb_socket socket, const nb_socket_piece *pieces, uint32_t count, uint32_t *written)
{
    bool active;
    {
        std::lock_guard<std::mutex> guard(script().lock);
        active = script().active;
    }
    if (!active) {
        using SendvFn = nb_result (*)(nb_socket, const nb_socket_piece *, uint32_t, uint32_t *);
        static const SendvFn fn = real<SendvFn>("nb_socket_sendv");
        return fn != nullptr ? fn(socket, pieces, count, written) : NB_KEEL_ERR_ARGUMENT;
    }
    std::vector<uint8_t> joined;
    for (uint32_t i = 0; i < count; ++i) {
        const auto *octets = static_cast<const uint8_t *>(pieces[i].octets);
        joined.insert(joined.end(), octets, octets + pieces[i].length);
    }
    return nb_socket_send(socket, joined.data(), static_cast<uint32_t>(joined.size()), written);
}

nb_result nb_socket_recvfrom(nb_socket socket, void *room, uint32_t room_length, uint32_t *received,
                             nb_ipv4_address *address, uint16_t *port, void *reserved_a, void *reserved_b)
{
    Script &s = script();
    Step step{0, UINT32_MAX};
    bool active;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        active = s.active;
        if (active)
            take_next(s.recvs, &step);
    }
    nb_result rc = 0;
    if (received != nullptr)
        *received = 0;
    if (step.result != 0)
        rc = step.result;
    else if (step.limit > 0)
        rc = real_recvfrom(socket, room, std::min(room_length, step.limit), received, address, port, reserved_a,
                           reserved_b);
    if (active) {
        std::lock_guard<std::mutex> guard(s.lock);
        s.recv_calls.push_back(ScriptedKeel::RecvCall{socket, room_length, received != nullptr ? *received : 0, rc});
    }
    return rc;
}

nb_result nb_socket_wait(nb_socket socket, uint32_t events, int timeout_ms)
{
    static const WaitFn fn = real<WaitFn>("nb_socket_wait");
    Script &s = script();
    nb_result scripted = 0;
    bool active;
    bool has_step = false;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        active = s.active;
        if (active)
            has_step = take_next(s.waits, &scripted);
    }
    nb_result rc = has_step ? scripted : (fn != nullptr ? fn(socket, events, timeout_ms) : NB_KEEL_ERR_ARGUMENT);
    if (active) {
        std::lock_guard<std::mutex> guard(s.lock);
        s.wait_calls.push_back(ScriptedKeel::WaitCall{socket, events, timeout_ms, rc});
    }
    return rc;
}

nb_result nb_keel_register_socket(nb_keel keel, nb_socket socket, uint32_t events, void *data, nb_keel_handler handler,
                                  void *extra)
{
    static const RegisterFn fn = real<RegisterFn>("nb_keel_register_socket");
    Script &s = script();
    nb_result scripted = 0;
    bool active;
    bool has_step = false;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        active = s.active;
        if (active)
            has_step = take_next(s.registrations, &scripted);
    }
    nb_result rc =
        has_step ? scripted : (fn != nullptr ? fn(keel, socket, events, data, handler, extra) : NB_KEEL_ERR_ARGUMENT);
    if (active) {
        std::lock_guard<std::mutex> guard(s.lock);
        s.registration_calls.push_back(ScriptedKeel::Registration{keel, socket, events, data, handler, extra, rc});
    }
    return rc;
}

nb_result nb_keel_unregister_socket(nb_keel keel, nb_socket socket)
{
    static const UnregisterFn fn = real<UnregisterFn>("nb_keel_unregister_socket");
    bool active;
    {
        std::lock_guard<std::mutex> guard(script().lock);
        active = script().active;
    }
    nb_result rc = fn != nullptr ? fn(keel, socket) : NB_KEEL_ERR_ARGUMENT;
    if (active) {
        std::lock_guard<std::mutex> guard(script().lock);
        script().unregistration_calls.push_back(ScriptedKeel::Unregistration{keel, socket, rc});
    }
    return rc;
}

} // extern "C"
