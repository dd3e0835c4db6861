// The event dispatcher: level-triggered epoll over registered sockets, with
// a handler call per ready socket.
#include <sys/epoll.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "keel_posix.h"
#include "keel_timers.h"

namespace keel {

// What a socket was registered with. The epoll event carries a pointer to
// this record, never the bare descriptor, so a descriptor that is closed and
// reused during a batch cannot be mistaken for the old socket.
struct registration {
    nb_keel dispatcher;
    nb_socket socket; // meaningful only while live
    uint32_t events;
    void *data;
    nb_keel_handler handler;
    void *extra;
    bool live;
    // Links in the dispatcher's list of live records; once retired, next
    // links the list of records waiting to be freed.
    registration *prev;
    registration *next;
};

} // namespace keel

struct nb_keel_s {
    int epoll_descriptor;
    bool stopping;
    // Nesting of run_once calls; records are freed only when it is 0.
    int dispatch_depth;
    keel::registration *live;
    keel::registration *retired;
    keel::timer_list timers;
};

namespace {

constexpr int batch_size = 64;

uint32_t epoll_events_for(uint32_t events)
{
    uint32_t mask = 0;
    if (events & NB_KEEL_READABLE)
        mask |= EPOLLIN;
    if (events & NB_KEEL_WRITABLE)
        mask |= EPOLLOUT;
    return mask;
}

// Errors and hang-ups are reported as readiness, so that the handler's next
// receive or send meets the condition and reports it.
uint32_t ready_events(uint32_t reported, uint32_t registered)
{
    uint32_t ready = 0;
    if (reported & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))
        ready |= NB_KEEL_READABLE;
    if (reported & (EPOLLOUT | EPOLLHUP | EPOLLERR))
        ready |= NB_KEEL_WRITABLE;
    return ready & registered;
}

void link_live(nb_keel dispatcher, keel::registration *record)
{
    record->prev = nullptr;
    record->next = dispatcher->live;
    if (dispatcher->live != nullptr)
        dispatcher->live->prev = record;
    dispatcher->live = record;
}

void unlink_live(nb_keel dispatcher, keel::registration *record)
{
    if (record->prev != nullptr)
        record->prev->next = record->next;
    else
        dispatcher->live = record->next;
    if (record->next != nullptr)
        record->next->prev = record->prev;
}

// Ends a registration. During a batch, events already fetched may still
// point at the record, so it is only marked dead and freed after the batch.
void retire(keel::registration *record)
{
    nb_keel dispatcher = record->dispatcher;
    epoll_ctl(dispatcher->epoll_descriptor, EPOLL_CTL_DEL, record->socket->descriptor, nullptr);
    unlink_live(dispatcher, record);
    record->socket->registration = nullptr;
    record->socket = nullptr;
    record->live = false;
    if (dispatcher->dispatch_depth > 0) {
        record->next = dispatcher->retired;
        dispatcher->retired = record;
    } else {
        delete record;
    }
}

void free_retired(nb_keel dispatcher)
{
    while (dispatcher->retired != nullptr) {
        keel::registration *record = dispatcher->retired;
        dispatcher->retired = record->next;
        delete record;
    }
}

nb_result watch(nb_keel dispatcher, nb_socket socket, int operation, keel::registration *record, uint32_t events)
{
    epoll_event event{};
    event.events = epoll_events_for(events);
    event.data.ptr = record;
    if (epoll_ctl(dispatcher->epoll_descriptor, operation, socket->descriptor, &event) != 0)
        return keel::result_from_errno(errno, true);
    return NB_KEEL_OK;
}

nb_result add_registration(nb_keel dispatcher, nb_socket socket, uint32_t events, void *data, nb_keel_handler handler,
                           void *extra)
{
    auto *record =
        new (std::nothrow) keel::registration{dispatcher, socket, events, data, handler, extra, true, nullptr, nullptr};
    if (record == nullptr)
        return NB_KEEL_NO_MEMORY;
    nb_result rc = watch(dispatcher, socket, EPOLL_CTL_ADD, record, events);
    if (rc != NB_KEEL_OK) {
        delete record;
        return rc;
    }
    link_live(dispatcher, record);
    socket->registration = record;
    return NB_KEEL_OK;
}

nb_result replace_registration(keel::registration *record, uint32_t events, void *data, nb_keel_handler handler,
                               void *extra)
{
    nb_result rc = watch(record->dispatcher, record->socket, EPOLL_CTL_MOD, record, events);
    if (rc != NB_KEEL_OK)
        return rc;
    record->events = events;
    record->data = data;
    record->handler = handler;
    record->extra = extra;
    return NB_KEEL_OK;
}

void deliver(nb_keel dispatcher, const epoll_event &event)
{
    auto *record = static_cast<keel::registration *>(event.data.ptr);
    // An earlier handler of this batch may have ended this registration, or
    // narrowed its events.
    if (!record->live)
        return;
    uint32_t ready = ready_events(event.events, record->events);
    if (ready == 0)
        return;
    // The handler's result concerns its own socket; the dispatcher goes on
    // with the batch whatever it is.
    record->handler(record->data, dispatcher, record->socket, ready, record->extra);
}

} // namespace

namespace keel {

void forget_registration(nb_socket socket)
{
    if (socket->registration != nullptr)
        retire(socket->registration);
}

} // namespace keel

extern "C" {

KEEL_API nb_result nb_keel_init(nb_keel *keel)
{
    if (keel == nullptr)
        return NB_KEEL_ERR_ARGUMENT;
    *keel = nullptr;
    auto *dispatcher = new (std::nothrow) nb_keel_s{};
    if (dispatcher == nullptr)
        return NB_KEEL_NO_MEMORY;
    dispatcher->epoll_descriptor = epoll_create1(EPOLL_CLOEXEC);
    if (dispatcher->epoll_descriptor < 0) {
        nb_result rc = keel::result_from_errno(errno, true);
        delete dispatcher;
        return rc;
    }
    *keel = dispatcher;
    return NB_KEEL_OK;
}

KEEL_API nb_result nb_keel_fina(nb_keel keel)
{
    if (keel == nullptr)
        return NB_KEEL_OK;
    // The sockets outlive the dispatcher; they only forget that they were
    // registered.
    while (keel->live != nullptr) {
        keel::registration *record = keel->live;
        keel->live = record->next;
        record->socket->registration = nullptr;
        delete record;
    }
    free_retired(keel);
    close(keel->epoll_descriptor);
    delete keel;
    return NB_KEEL_OK;
}

KEEL_API nb_result nb_keel_register_socket(nb_keel keel, nb_socket socket, uint32_t events, void *data,
                                           nb_keel_handler handler, void *extra)
{
    if (keel == nullptr || socket == nullptr || handler == nullptr ||
        (events & ~(NB_KEEL_READABLE | NB_KEEL_WRITABLE)) != 0)
        return NB_KEEL_ERR_ARGUMENT;
    keel::registration *current = socket->registration;
    if (current != nullptr && current->dispatcher != keel)
        return NB_KEEL_ERR_ARGUMENT;
    if (socket->blocking) {
        nb_result rc = keel::make_non_blocking(socket);
        if (rc != NB_KEEL_OK)
            return rc;
    }
    if (current != nullptr)
        return replace_registration(current, events, data, handler, extra);
    return add_registration(keel, socket, events, data, handler, extra);
}

KEEL_API nb_result nb_keel_unregister_socket(nb_keel keel, nb_socket socket)
{
    if (keel == nullptr || socket == nullptr)
        return NB_KEEL_ERR_ARGUMENT;
    if (socket->registration == nullptr || socket->registration->dispatcher != keel)
        return NB_KEEL_ERR_NOT_REGISTERED;
    retire(socket->registration);
    return NB_KEEL_OK;
}

KEEL_API nb_result nb_keel_run(nb_keel keel)
{
    if (keel == nullptr)
        return NB_KEEL_ERR_ARGUMENT;
    // With nothing registered no handler is left to call nb_keel_stop.
    while (!keel->stopping && keel->live != nullptr) {
        nb_result rc = nb_keel_run_once(keel, -1);
        if (rc != NB_KEEL_OK) {
            keel->stopping = false;
            return rc;
        }
    }
    keel->stopping = false;
    return NB_KEEL_OK;
}

KEEL_API nb_result nb_keel_run_once(nb_keel keel, int timeout_ms)
{
    if (keel == nullptr)
        return NB_KEEL_ERR_ARGUMENT;
    epoll_event batch[batch_size];
    int wait_ms = keel->timers.wait_ms(timeout_ms < 0 ? -1 : timeout_ms, nb_keel_now_ms());
    int count = epoll_wait(keel->epoll_descriptor, batch, batch_size, wait_ms);
    if (count < 0 && errno != EINTR)
        return keel::result_from_errno(errno, true);
    if (count < 0)
        count = 0;
    // Handlers may unregister or close any socket, and register new ones,
    // while the batch is delivered: retired records stay allocated (and
    // marked dead) until the outermost dispatch is over.
    ++keel->dispatch_depth;
    for (int index = 0; index < count; ++index)
        deliver(keel, batch[index]);
    keel->timers.fire_due(keel, nb_keel_now_ms());
    if (--keel->dispatch_depth == 0)
        free_retired(keel);
    return NB_KEEL_OK;
}

KEEL_API uint64_t nb_keel_now_ms(void)
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Never 0, which removes a timer.
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000 + 1;
}

KEEL_API nb_result nb_keel_set_timer(nb_keel keel, void *data, uint64_t deadline_ms, nb_keel_timer_handler handler)
{
    if (keel == nullptr || (deadline_ms != 0 && handler == nullptr))
        return NB_KEEL_ERR_ARGUMENT;
    return keel->timers.set(data, deadline_ms, handler);
}

KEEL_API nb_result nb_keel_stop(nb_keel keel)
{
    if (keel == nullptr)
        return NB_KEEL_ERR_ARGUMENT;
    keel->stopping = true;
    return NB_KEEL_OK;
}

} // extern "C"
