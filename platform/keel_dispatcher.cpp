// The event dispatcher: level-triggered readiness over registered sockets,
// with a handler call per ready socket. epoll on POSIX; WSAPoll on Windows
// (select stops at 64 sockets, and completion ports do not report
// readiness), over an array rebuilt from the live records before each wait.
#include "keel_internal.h"
#include "keel_timers.h"

#ifndef _WIN32
#include <sys/epoll.h>
#include <time.h>
#endif

#include <memory>
#include <new>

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
    // On the list of TLS sockets whose sessions hold octets already read
    // off the socket, served again in the next turn.
    bool buffered;
    registration *next_buffered;
};

} // namespace keel

struct nb_keel_s {
#ifndef _WIN32
    int epoll_descriptor;
#endif
    bool stopping;
    // Nesting of run_once calls; records are freed only when it is 0.
    int dispatch_depth;
    keel::registration *live;
    keel::registration *retired;
    keel::registration *buffered;
    keel::timer_list timers;
};

namespace {

// What the system watches a socket for: what its owner registered for,
// except while a TLS handshake is under way, which waits for what the
// handshake needs next.
uint32_t system_events(const keel::registration *record)
{
    uint32_t handshake = keel::tls_handshake_events(record->socket);
    return handshake != 0 ? handshake : record->events;
}

#ifdef _WIN32

short poll_events_for(uint32_t events)
{
    short mask = 0;
    if (events & NB_KEEL_READABLE)
        mask |= POLLRDNORM;
    if (events & NB_KEEL_WRITABLE)
        mask |= POLLWRNORM;
    return mask;
}

// Errors and hang-ups are reported as readiness, so that the handler's next
// receive or send meets the condition and reports it.
uint32_t ready_events(uint32_t reported, uint32_t registered)
{
    uint32_t ready = 0;
    if (reported & (POLLRDNORM | POLLHUP | POLLERR | POLLNVAL))
        ready |= NB_KEEL_READABLE;
    if (reported & (POLLWRNORM | POLLHUP | POLLERR | POLLNVAL))
        ready |= NB_KEEL_WRITABLE;
    return ready & registered;
}

// The watched array is rebuilt before each wait, so there is nothing to tell
// the system when a registration starts, changes or ends.
nb_result watch(nb_keel, nb_socket, bool, keel::registration *, uint32_t)
{
    return NB_KEEL_OK;
}

void unwatch(nb_keel, nb_socket) {}

#else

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

nb_result watch(nb_keel dispatcher, nb_socket socket, bool added, keel::registration *record, uint32_t events)
{
    epoll_event event{};
    event.events = epoll_events_for(events);
    event.data.ptr = record;
    if (epoll_ctl(dispatcher->epoll_descriptor, added ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, socket->descriptor, &event) != 0)
        return keel::result_from_system(errno, true);
    return NB_KEEL_OK;
}

void unwatch(nb_keel dispatcher, nb_socket socket)
{
    epoll_ctl(dispatcher->epoll_descriptor, EPOLL_CTL_DEL, socket->descriptor, nullptr);
}

#endif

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
void drop_buffered(nb_keel dispatcher, keel::registration *record)
{
    if (!record->buffered)
        return;
    // Short: only sessions that read more than their owner took.
    for (keel::registration **link = &dispatcher->buffered; *link != nullptr; link = &(*link)->next_buffered) {
        if (*link == record) {
            *link = record->next_buffered;
            break;
        }
    }
    record->buffered = false;
    record->next_buffered = nullptr;
}

void retire(keel::registration *record)
{
    nb_keel dispatcher = record->dispatcher;
    drop_buffered(dispatcher, record);
    unwatch(dispatcher, record->socket);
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

nb_result add_registration(nb_keel dispatcher, nb_socket socket, uint32_t events, void *data, nb_keel_handler handler,
                           void *extra)
{
    auto *record = new (std::nothrow)
        keel::registration{dispatcher, socket, events, data, handler, extra, true, nullptr, nullptr, false, nullptr};
    if (record == nullptr)
        return NB_KEEL_NO_MEMORY;
    nb_result rc = watch(dispatcher, socket, true, record, system_events(record));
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
    uint32_t handshake = keel::tls_handshake_events(record->socket);
    nb_result rc = watch(record->dispatcher, record->socket, false, record, handshake != 0 ? handshake : events);
    if (rc != NB_KEEL_OK)
        return rc;
    record->events = events;
    record->data = data;
    record->handler = handler;
    record->extra = extra;
    return NB_KEEL_OK;
}

// A TLS handshake under way is the dispatcher's to take on: its owner is
// called once it is over (readable, or what it registered for), and meets
// the outcome in its next receive or send. True while it is not over.
bool drive_handshake(nb_keel dispatcher, keel::registration *record)
{
    nb_socket socket = record->socket;
    uint32_t before = keel::tls_handshake_events(socket);
    if (before == 0)
        return false;
    uint32_t wanted = keel::tls_step_handshake(socket);
    if (wanted != 0) {
        if (wanted != before)
            watch(dispatcher, socket, false, record, wanted);
        return true;
    }
    watch(dispatcher, socket, false, record, record->events);
    uint32_t ready = (record->events & NB_KEEL_READABLE) != 0 ? NB_KEEL_READABLE : record->events;
    if (ready != 0)
        record->handler(record->data, dispatcher, socket, ready, record->extra);
    return true;
}

void deliver(nb_keel dispatcher, keel::registration *record, uint32_t reported)
{
    // An earlier handler of this batch may have ended this registration, or
    // narrowed its events.
    if (!record->live)
        return;
    if (drive_handshake(dispatcher, record))
        return;
    uint32_t ready = ready_events(reported, record->events);
    if (ready == 0)
        return;
    // The handler's result concerns its own socket; the dispatcher goes on
    // with the batch whatever it is.
    record->handler(record->data, dispatcher, record->socket, ready, record->extra);
}

// Serves the TLS sockets whose sessions held octets after their last
// receive: the system reports nothing for those. Ones noted while this
// runs wait for the next turn, so a batch is bounded.
void deliver_buffered(nb_keel dispatcher)
{
    keel::registration *list = dispatcher->buffered;
    dispatcher->buffered = nullptr;
    for (keel::registration *record = list; record != nullptr;) {
        keel::registration *next = record->next_buffered;
        record->buffered = false;
        record->next_buffered = nullptr;
        if (record->live && (record->events & NB_KEEL_READABLE) != 0 && keel::tls_buffered(record->socket))
            record->handler(record->data, dispatcher, record->socket, NB_KEEL_READABLE, record->extra);
        record = next;
    }
}

// Waits once, up to timeout_ms (-1 forever), and delivers what is ready;
// the caller has raised the dispatch depth around it.
#ifdef _WIN32
nb_result wait_and_deliver(nb_keel dispatcher, int timeout_ms)
{
    // Arrays of this wait's own: a handler may run the dispatcher again,
    // nested.
    size_t length = 0;
    for (keel::registration *record = dispatcher->live; record != nullptr; record = record->next)
        ++length;
    if (length == 0) {
        // WSAPoll refuses an empty set; nothing can become ready anyway.
        if (timeout_ms > 0)
            Sleep(static_cast<DWORD>(timeout_ms));
        return NB_KEEL_OK;
    }
    std::unique_ptr<WSAPOLLFD[]> watched(new (std::nothrow) WSAPOLLFD[length]);
    std::unique_ptr<keel::registration *[]> records(new (std::nothrow) keel::registration *[length]);
    if (watched == nullptr || records == nullptr)
        return NB_KEEL_NO_MEMORY;
    size_t index = 0;
    for (keel::registration *record = dispatcher->live; record != nullptr; record = record->next, ++index) {
        watched[index] = WSAPOLLFD{};
        watched[index].fd = record->socket->descriptor;
        watched[index].events = poll_events_for(system_events(record));
        records[index] = record;
    }
    int count = WSAPoll(watched.get(), static_cast<ULONG>(length), timeout_ms);
    if (count < 0)
        return keel::result_from_system(keel::last_error(), true);
    for (index = 0; index < length && count > 0; ++index) {
        if (watched[index].revents == 0)
            continue;
        --count;
        deliver(dispatcher, records[index], static_cast<uint32_t>(watched[index].revents));
    }
    return NB_KEEL_OK;
}
#else
nb_result wait_and_deliver(nb_keel dispatcher, int timeout_ms)
{
    epoll_event batch[batch_size];
    int count = epoll_wait(dispatcher->epoll_descriptor, batch, batch_size, timeout_ms);
    if (count < 0)
        return errno == EINTR ? NB_KEEL_OK : keel::result_from_system(errno, true);
    for (int index = 0; index < count; ++index)
        deliver(dispatcher, static_cast<keel::registration *>(batch[index].data.ptr), batch[index].events);
    return NB_KEEL_OK;
}
#endif

} // namespace

namespace keel {

void note_buffered(nb_socket socket)
{
    registration *record = socket->registration;
    if (record == nullptr || record->buffered)
        return;
    record->buffered = true;
    record->next_buffered = record->dispatcher->buffered;
    record->dispatcher->buffered = record;
}

void forget_registration(nb_socket socket)
{
    if (socket->registration != nullptr)
        retire(socket->registration);
}

nb_result register_socket(nb_keel keel, nb_socket socket, uint32_t events, void *data, nb_keel_handler handler,
                          void *extra)
{
    if (keel == nullptr || socket == nullptr || handler == nullptr ||
        (events & ~(NB_KEEL_READABLE | NB_KEEL_WRITABLE)) != 0)
        return NB_KEEL_ERR_ARGUMENT;
    registration *current = socket->registration;
    if (current != nullptr && current->dispatcher != keel)
        return NB_KEEL_ERR_ARGUMENT;
    if (socket->blocking) {
        nb_result rc = make_non_blocking(socket);
        if (rc != NB_KEEL_OK)
            return rc;
    }
    if (current != nullptr)
        return replace_registration(current, events, data, handler, extra);
    return add_registration(keel, socket, events, data, handler, extra);
}

nb_result unregister_socket(nb_keel keel, nb_socket socket)
{
    if (keel == nullptr || socket == nullptr)
        return NB_KEEL_ERR_ARGUMENT;
    if (socket->registration == nullptr || socket->registration->dispatcher != keel)
        return NB_KEEL_ERR_NOT_REGISTERED;
    retire(socket->registration);
    return NB_KEEL_OK;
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
#ifndef _WIN32
    dispatcher->epoll_descriptor = epoll_create1(EPOLL_CLOEXEC);
    if (dispatcher->epoll_descriptor < 0) {
        nb_result rc = keel::result_from_system(errno, true);
        delete dispatcher;
        return rc;
    }
#endif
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
#ifndef _WIN32
    close(keel->epoll_descriptor);
#endif
    delete keel;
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
    // Never past a timer's deadline. Handlers and timers may unregister or
    // close any socket, and register new ones, while the batch is delivered:
    // retired records stay allocated (and marked dead) until the outermost
    // dispatch is over.
    int wait_ms = keel->timers.wait_ms(timeout_ms < 0 ? -1 : timeout_ms, keel::now_ms());
    if (keel->buffered != nullptr)
        wait_ms = 0;
    ++keel->dispatch_depth;
    nb_result rc = wait_and_deliver(keel, wait_ms);
    if (rc == NB_KEEL_OK)
        deliver_buffered(keel);
    if (rc == NB_KEEL_OK)
        keel->timers.fire_due(keel, keel::now_ms());
    if (--keel->dispatch_depth == 0)
        free_retired(keel);
    return rc;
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

namespace keel {

uint64_t now_ms()
{
    // Never 0, which removes a timer.
#ifdef _WIN32
    return static_cast<uint64_t>(GetTickCount64()) + 1;
#else
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000 + 1;
#endif
}

} // namespace keel
