// The stand-in calls and the script they follow. A ScriptedKeel puts them in
// keel's table of replaceable entry points (the test programs link keel's
// static archive) and puts keel's own back when it ends; the stand-ins reach
// the real calls directly.
#include "scripted_keel.h"

#include "keel_internal.h"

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
    std::deque<nb_result> accepts;
    std::deque<nb_result> registrations;
    std::deque<nb_result> connect_steps;
    uint64_t clock = 0; // 0: the real clock
    std::vector<ScriptedKeel::SendCall> send_calls;
    std::vector<ScriptedKeel::RecvCall> recv_calls;
    std::vector<ScriptedKeel::WaitCall> wait_calls;
    std::vector<ScriptedKeel::AcceptCall> accept_calls;
    std::vector<ScriptedKeel::Registration> registration_calls;
    std::vector<ScriptedKeel::Unregistration> unregistration_calls;
    std::vector<ScriptedKeel::ConnectCall> connect_calls;

    void clear()
    {
        sends.clear();
        recvs.clear();
        waits.clear();
        accepts.clear();
        registrations.clear();
        connect_steps.clear();
        clock = 0;
        send_calls.clear();
        recv_calls.clear();
        wait_calls.clear();
        accept_calls.clear();
        registration_calls.clear();
        unregistration_calls.clear();
        connect_calls.clear();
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

// The answer the script gives a call whose steps are bare results: whether
// a ScriptedKeel is alive (and so records), and the step, if one is left.
struct Answer {
    bool active = false;
    bool scripted = false;
    nb_result result = 0;
};

Answer next_answer(std::deque<nb_result> Script::*steps)
{
    Script &s = script();
    std::lock_guard<std::mutex> guard(s.lock);
    Answer answer;
    answer.active = s.active;
    if (answer.active)
        answer.scripted = take_next(s.*steps, &answer.result);
    return answer;
}

template <typename Call> void record(bool active, std::vector<Call> Script::*calls, const Call &call)
{
    if (!active)
        return;
    Script &s = script();
    std::lock_guard<std::mutex> guard(s.lock);
    (s.*calls).push_back(call);
}

} // namespace

namespace {

// The lock is not held across the real calls: a blocking receive must not
// stop a peer thread from sending.
nb_result scripted_send(nb_socket socket, const void *octets, uint32_t length, uint32_t *written)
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
        rc = keel::socket_send(socket, octets, std::min(length, step.limit), written);
    if (active) {
        std::lock_guard<std::mutex> guard(s.lock);
        s.send_calls.push_back(ScriptedKeel::SendCall{socket, length, written != nullptr ? *written : 0, rc});
    }
    return rc;
}

// A gathered send is one scripted send of the pieces joined.
nb_result scripted_sendv(nb_socket socket, const nb_socket_piece *pieces, uint32_t count, uint32_t *written)
{
    std::vector<uint8_t> joined;
    for (uint32_t i = 0; i < count; ++i) {
        const auto *octets = static_cast<const uint8_t *>(pieces[i].octets);
        joined.insert(joined.end(), octets, octets + pieces[i].length);
    }
    return scripted_send(socket, joined.data(), static_cast<uint32_t>(joined.size()), written);
}

nb_result scripted_recvfrom(nb_socket socket, void *room, uint32_t room_length, uint32_t *received,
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
        rc = keel::socket_recvfrom(socket, room, std::min(room_length, step.limit), received, address, port, reserved_a,
                                   reserved_b);
    if (active) {
        std::lock_guard<std::mutex> guard(s.lock);
        s.recv_calls.push_back(ScriptedKeel::RecvCall{socket, room_length, received != nullptr ? *received : 0, rc});
    }
    return rc;
}

nb_result scripted_wait(nb_socket socket, uint32_t events, int timeout_ms)
{
    Answer answer = next_answer(&Script::waits);
    nb_result rc = answer.scripted ? answer.result : keel::socket_wait(socket, events, timeout_ms);
    record(answer.active, &Script::wait_calls, ScriptedKeel::WaitCall{socket, events, timeout_ms, rc});
    return rc;
}

nb_result scripted_accept(nb_socket listener, nb_socket *accepted)
{
    Answer answer = next_answer(&Script::accepts);
    if (answer.scripted && accepted != nullptr)
        *accepted = nullptr;
    nb_result rc = answer.scripted ? answer.result : keel::socket_accept(listener, accepted);
    record(answer.active, &Script::accept_calls,
           ScriptedKeel::AcceptCall{listener, rc == 0 && accepted != nullptr ? *accepted : nullptr, rc});
    return rc;
}

nb_result scripted_register(nb_keel keel, nb_socket socket, uint32_t events, void *data, nb_keel_handler handler,
                            void *extra)
{
    Answer answer = next_answer(&Script::registrations);
    nb_result rc = answer.scripted ? answer.result : keel::register_socket(keel, socket, events, data, handler, extra);
    record(answer.active, &Script::registration_calls,
           ScriptedKeel::Registration{keel, socket, events, data, handler, extra, rc});
    return rc;
}

nb_result scripted_unregister(nb_keel keel, nb_socket socket)
{
    bool active;
    {
        std::lock_guard<std::mutex> guard(script().lock);
        active = script().active;
    }
    nb_result rc = keel::unregister_socket(keel, socket);
    if (active) {
        std::lock_guard<std::mutex> guard(script().lock);
        script().unregistration_calls.push_back(ScriptedKeel::Unregistration{keel, socket, rc});
    }
    return rc;
}

nb_result scripted_connect(nb_socket socket, nb_ipv4_address address, uint16_t port)
{
    Answer answer = next_answer(&Script::connect_steps);
    nb_result rc = answer.scripted ? answer.result : keel::socket_connect(socket, address, port);
    record(answer.active, &Script::connect_calls, ScriptedKeel::ConnectCall{socket, address, port, rc});
    return rc;
}

uint64_t scripted_now_ms()
{
    uint64_t clock;
    {
        std::lock_guard<std::mutex> guard(script().lock);
        clock = script().clock;
    }
    return clock != 0 ? clock : keel::now_ms();
}

} // namespace

ScriptedKeel::ScriptedKeel()
{
    std::lock_guard<std::mutex> guard(script().lock);
    script().clear();
    script().active = true;
    keel::entries.socket_send = &scripted_send;
    keel::entries.socket_sendv = &scripted_sendv;
    keel::entries.socket_recvfrom = &scripted_recvfrom;
    keel::entries.socket_wait = &scripted_wait;
    keel::entries.socket_accept = &scripted_accept;
    keel::entries.register_socket = &scripted_register;
    keel::entries.unregister_socket = &scripted_unregister;
    keel::entries.socket_connect = &scripted_connect;
    keel::entries.now_ms = &scripted_now_ms;
}

ScriptedKeel::~ScriptedKeel()
{
    std::lock_guard<std::mutex> guard(script().lock);
    script().clear();
    script().active = false;
    keel::entries.socket_send = &keel::socket_send;
    keel::entries.socket_sendv = &keel::socket_sendv;
    keel::entries.socket_recvfrom = &keel::socket_recvfrom;
    keel::entries.socket_wait = &keel::socket_wait;
    keel::entries.socket_accept = &keel::socket_accept;
    keel::entries.register_socket = &keel::register_socket;
    keel::entries.unregister_socket = &keel::unregister_socket;
    keel::entries.socket_connect = &keel::socket_connect;
    keel::entries.now_ms = &keel::now_ms;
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

void ScriptedKeel::accept_answers(nb_result result)
{
    std::lock_guard<std::mutex> guard(script().lock);
    script().accepts.push_back(result);
}

void ScriptedKeel::register_answers(nb_result result)
{
    std::lock_guard<std::mutex> guard(script().lock);
    script().registrations.push_back(result);
}

void ScriptedKeel::connect_answers(nb_result result)
{
    std::lock_guard<std::mutex> guard(script().lock);
    script().connect_steps.push_back(result);
}

void ScriptedKeel::clock_at(uint64_t ms)
{
    std::lock_guard<std::mutex> guard(script().lock);
    script().clock = ms == 0 ? 1 : ms;
}

const std::vector<ScriptedKeel::ConnectCall> &ScriptedKeel::connects() const
{
    return script().connect_calls;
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

const std::vector<ScriptedKeel::AcceptCall> &ScriptedKeel::accepts() const
{
    return script().accept_calls;
}

const std::vector<ScriptedKeel::Registration> &ScriptedKeel::registrations() const
{
    return script().registration_calls;
}

const std::vector<ScriptedKeel::Unregistration> &ScriptedKeel::unregistrations() const
{
    return script().unregistration_calls;
}
