// A scripted stand-in for keel's send, receive, wait, accept, connect and
// registration calls and its clock, for tests that must force exact platform behaviour (a
// socket that takes 100 of 300 octets, a send that would block, an accept
// that fails, the masks a socket is registered with).
//
// While a ScriptedKeel lives, its stand-ins take the place of those
// calls in keel's table of replaceable entry points (test programs link
// keel's static archive); each call takes the next step scripted for that
// function, or goes to the real keel when none is left, and is recorded.
// With no ScriptedKeel alive every call goes straight to the real keel and
// nothing is recorded. One ScriptedKeel at a time; the records are read on
// the test's thread once the calls are done.
//
//   ScriptedKeel keel;
//   keel.send_takes(100);                  // next send: at most 100 octets reach the socket
//   keel.send_answers(NB_KEEL_WOULD_BLOCK); // the one after: 207, nothing sent
//   keel.recv_takes(5);                    // next receive: at most 5 octets
//   keel.recv_takes(0);                    // the one after: 0 with a count of 0
//   keel.accept_answers(10053);            // next accept: 10053, nothing accepted
//   keel.register_answers(0);              // next registration: 0, not passed on
//   keel.connect_answers(10061);           // next connect: 10061, nothing connected
//   keel.clock_at(1000);                   // nb_keel_now_ms reads 1000 until moved
//   ...
//   EXPECT_EQ(keel.registrations().back().events, 3u);
#ifndef TALON_TEST_SCRIPTED_KEEL_H
#define TALON_TEST_SCRIPTED_KEEL_H

#include <cstdint>
#include <vector>

#include "keel.h"

class ScriptedKeel {
public:
    struct SendCall {
        nb_socket socket;
        uint32_t length;  // octets offered
        uint32_t written; // octets reported taken
        nb_result result;
    };
    struct RecvCall {
        nb_socket socket;
        uint32_t room;     // room offered by the caller
        uint32_t received; // octets reported
        nb_result result;
    };
    struct WaitCall {
        nb_socket socket;
        uint32_t events;
        int timeout_ms;
        nb_result result;
    };
    struct AcceptCall {
        nb_socket listener;
        nb_socket accepted; // null unless the accept succeeded
        nb_result result;
    };
    struct Registration {
        nb_keel keel;
        nb_socket socket;
        uint32_t events;
        void *data;
        nb_keel_handler handler;
        void *extra;
        nb_result result;
    };
    struct ConnectCall {
        nb_socket socket;
        nb_ipv4_address address;
        uint16_t port;
        nb_result result;
    };
    struct Unregistration {
        nb_keel keel;
        nb_socket socket;
        nb_result result;
    };

    // Starts with no script and no records.
    ScriptedKeel();
    // Drops what is left of the script; later calls go to the real keel.
    ~ScriptedKeel();
    ScriptedKeel(const ScriptedKeel &) = delete;
    ScriptedKeel &operator=(const ScriptedKeel &) = delete;

    // The next nb_socket_send passes at most `limit` octets to the real
    // socket and reports what it took; a limit of 0 reports 0 octets taken
    // with result 0 and touches no socket.
    void send_takes(uint32_t limit);
    // The next nb_socket_send returns `result` having sent nothing.
    void send_answers(nb_result result);
    // The next nb_socket_recvfrom offers at most `limit` octets of room to
    // the real socket; a limit of 0 reports a count of 0 with result 0 and
    // touches no socket.
    void recv_takes(uint32_t limit);
    // The next nb_socket_recvfrom returns `result` having read nothing.
    void recv_answers(nb_result result);
    // The next nb_socket_wait returns `result` without waiting.
    void wait_answers(nb_result result);
    // The next nb_socket_accept returns `result` having accepted nothing
    // (what waits on the listener stays there).
    void accept_answers(nb_result result);
    // The next nb_keel_register_socket returns `result` and is not passed on
    // (the socket stays as it is: blocking, unwatched).
    void register_answers(nb_result result);
    // The next nb_socket_connect returns `result` having connected nothing.
    void connect_answers(nb_result result);
    // From now on nb_keel_now_ms reads `ms` (never 0), until set again or
    // this object ends; before the first call it reads the real clock.
    // Waits and keel's own dispatcher go on by the real clock.
    void clock_at(uint64_t ms);

    // Every call made while this object lives, oldest first.
    const std::vector<SendCall> &sends() const;
    const std::vector<RecvCall> &recvs() const;
    const std::vector<WaitCall> &waits() const;
    const std::vector<AcceptCall> &accepts() const;
    const std::vector<Registration> &registrations() const;
    const std::vector<Unregistration> &unregistrations() const;
    const std::vector<ConnectCall> &connects() const;
};

#endif
