// Dispatch and event handling: Requests handed to their servants, "_is_a"
// and system-exception replies, and the event handler through which the
// host's dispatcher drives accepting, reading, flushing and closing, with
// the registration of channel sockets that brings those events.
#include <cstring>
#include <string_view>

#include "log.h"
#include "nbop.h"
#include "orb.h"

#define NB_TALON_LOG_SOURCE "src/talon/orb.cpp"

namespace {

// ---- Dispatch -----------------------------------------------------------

const char *exception_id(nb_result code)
{
    switch (code) {
    case NB_TALON_BAD_OPERATION:
        return nbop::bad_operation_id;
    case NB_TALON_MARSHAL:
        return nbop::marshal_id;
    case NB_TALON_OBJECT_NOT_EXIST:
        return nbop::object_not_exist_id;
    default:
        return nbop::unknown_id;
    }
}

bool operation_is(const nb_talon_message *message, std::string_view name)
{
    // The name is compared with its NUL, and never beyond the octets stored.
    return message->operation_length == name.size() + 1 && name.size() < sizeof message->operation &&
           std::memcmp(message->operation, name.data(), name.size()) == 0 && message->operation[name.size()] == '\0';
}

// Key octets as log text: printable characters as they are, everything
// else (and the backslash, so the text reads back unambiguously) as \xNN.
void escape_key(const uint8_t *key, uint32_t length, char *text, size_t room)
{
    static constexpr char hex[] = "0123456789abcdef";
    size_t used = 0;
    for (uint32_t i = 0; i < length && used + 4 < room; ++i) {
        uint8_t c = key[i];
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            text[used++] = static_cast<char>(c);
        } else {
            text[used++] = '\\';
            text[used++] = 'x';
            text[used++] = hex[c >> 4];
            text[used++] = hex[c & 0x0F];
        }
    }
    text[used] = '\0';
}

void log_unknown_object(const nb_talon_message *message)
{
    uint32_t length = message->object_key_length;
    if (length > sizeof message->object_key)
        length = sizeof message->object_key;
    char text[sizeof message->object_key * 4 + 1];
    escape_key(message->object_key, length, text, sizeof text);
    NB_TALON_LOG(1, "nb_talon_orb_dispatch_message", "unknown object '%s'\n", text);
}

void send_system_exception(nb_talon_message *message, nb_result code, nb_talon_channel *channel)
{
    // A oneway Request gets no reply, not even an exception.
    if (message->response_expected == 0)
        return;
    nb_talon_buffer *reply = nullptr;
    if (nb_talon_channel_start_reply(channel, &reply, message->request_id, nbop::exception) != 0)
        return;
    // A body cut short by a failing write is not sent: the peer would read
    // garbage in place of the code.
    if (nb_talon_buffer_put_cstring(reply, exception_id(code)) != 0 || nb_talon_buffer_put_ulong(reply, 0) != 0 ||
        nb_talon_buffer_put_ulong(reply, static_cast<uint32_t>(code)) != 0)
        return;
    nb_talon_channel_send(channel, reply, nullptr, nullptr, 0);
}

nb_result reply_is_a(nb_talon_channel *channel, const nb_talon_message *message)
{
    nb_talon_buffer *reply = nullptr;
    if (nb_talon_channel_start_reply(channel, &reply, message->request_id, nbop::no_exception) != 0)
        return NB_TALON_TOO_LONG;
    if (nb_talon_buffer_put_octet(reply, 1) != 0)
        return NB_TALON_TOO_LONG;
    if (nb_talon_channel_send(channel, reply, nullptr, nullptr, 0) != 0)
        return NB_TALON_TOO_LONG;
    return 0;
}

void call_handler(nb_talon_orb *orb, nb_talon_channel *channel, nb_talon_servant *servant, nb_talon_message *message,
                  nb_talon_buffer *buffer, uint8_t byte_order)
{
    // Handlers get the operation as text terminated right after the octets
    // received, so even a name sent without its NUL is never read past.
    uint32_t length = message->operation_length;
    if (length > sizeof message->operation)
        length = sizeof message->operation;
    char operation[sizeof message->operation + 1];
    std::memcpy(operation, message->operation, length);
    operation[length] = '\0';
    // The handler may unregister its own servant: nothing of the servant
    // record is used once it has been called.
    nb_result rc = servant->handler(servant->servant, orb->dispatcher, orb, channel, message, buffer, operation,
                                    message->operation_length, message->request_id, byte_order);
    if (rc != 0)
        send_system_exception(message, rc, channel);
}

// ---- Event handling -----------------------------------------------------

bool is_datagram_channel(nb_talon_channel *channel)
{
    return (nb_socket_is_datagram(nb_talon_channel_socket(channel)) & 0xFF) != 0;
}

// The peer is gone or the connection cannot be read any further: stop
// watching it, tell the host, and give up the ORB's reference.
void close_channel(nb_talon_orb *orb, nb_keel dispatcher, nb_talon_channel *channel)
{
    nb_keel_unregister_socket(dispatcher, nb_talon_channel_socket(channel));
    if (orb->observer != nullptr && orb->observer_func != nullptr)
        orb->observer_func(orb->observer, dispatcher, orb, channel, orb->observer_extra);
    nb_talon_orb_unlink_channel(orb, channel);
    nb_talon_channel_fina(channel);
}

nb_talon_listener *find_listener(nb_talon_orb *orb, nb_socket socket)
{
    for (nb_talon_listener *listener = orb->listeners; listener != nullptr; listener = listener->next) {
        if (listener->socket == socket)
            return listener;
    }
    return nullptr;
}

nb_result accept_connection(nb_talon_orb *orb, nb_socket socket)
{
    nb_talon_listener *listener = find_listener(orb, socket);
    if (listener == nullptr)
        return 0;
    nb_socket accepted = nullptr;
    if (nb_socket_accept(listener->socket, &accepted) != 0)
        return NB_TALON_TOO_LONG;
    nb_talon_channel *channel = nullptr;
    if (nb_talon_channel_init(&channel, accepted, listener->options, 0) != 0) {
        nb_socket_fina(accepted);
        return NB_TALON_TOO_LONG;
    }
    nb_talon_orb_delegate *delegate = orb->delegate;
    nb_result rc = delegate != nullptr && delegate->accept_func != nullptr
                       ? delegate->accept_func(orb, channel)
                       : nb_talon_orb_register_channel(orb, channel);
    if (rc != 0) {
        nb_talon_channel_fina(channel);
        return NB_TALON_TOO_LONG;
    }
    return 0;
}

// An emptied queue narrows the watch to reading again; 207 leaves it as it
// is, so the next writable event goes on where this one stopped.
nb_result flush_channel(nb_talon_orb *orb, nb_keel dispatcher, nb_talon_channel *channel)
{
    nb_result rc = nb_talon_channel_flush(channel);
    if (rc == NB_TALON_WOULD_BLOCK)
        return 0;
    bool datagram = is_datagram_channel(channel);
    if (rc != 0) {
        // Any other failure would come back at every writable event, which
        // is taken before reading, so the channel would never notice its
        // peer leaving. A datagram that cannot be sent now or ever is
        // dropped, so the endpoint's later replies still go out and its
        // reading is not starved by writable events.
        if (!datagram) {
            close_channel(orb, dispatcher, channel);
            return 0;
        }
        if (!nb_talon_channel_drop_queued(channel))
            return 0;
    }
    // Still watched for writing, a stream would see every event go to an
    // empty flush and never be read again: the same end as a failed flush.
    // A datagram endpoint tries again at its next writable event.
    rc = nb_talon_orb_register_channel_socket(orb, channel, NB_TALON_EVENT_READ);
    if (rc != 0 && !datagram)
        close_channel(orb, dispatcher, channel);
    return 0;
}

// Reads once from the socket, then hands every whole message already in
// the receive buffer to the dispatcher, without reading again.
nb_result read_channel(nb_talon_orb *orb, nb_keel dispatcher, nb_talon_channel *channel)
{
    uint32_t read = 1;
    for (;;) {
        // A reply sent while dispatching may have given the channel's output
        // up; such a channel is served no further.
        if (nb_talon_channel_output_failure(channel) != 0) {
            close_channel(orb, dispatcher, channel);
            return 0;
        }
        nb_talon_message *message = nullptr;
        nb_talon_buffer *buffer = nullptr;
        uint8_t byte_order = NB_TALON_LITTLE_ENDIAN;
        nb_result rc =
            nb_talon_channel_recv(channel, nullptr, &message, nullptr, nullptr, nullptr, &buffer, &byte_order, read);
        read = 0;
        if (rc == 0 && buffer == nullptr)
            return 0;
        if (rc == 0) {
            if (nb_talon_message_type(message) == nbop::request)
                nb_talon_orb_dispatch_message(orb, channel, message, buffer, byte_order);
            else
                // A Reply on a connection the ORB serves has nobody waiting
                // for it here; skipping it keeps the next message framed.
                nb_talon_channel_ff(channel, buffer);
            continue;
        }
        if (nb_talon_channel_holds_message(channel)) {
            // The framing is intact, only this message could not be taken
            // (a header that cannot be read, an exception Reply nobody here
            // waits for): skip it and keep the connection.
            nb_talon_channel_skip_message(channel);
            continue;
        }
        // A datagram endpoint drops a bad datagram and goes on serving; a
        // stream whose framing or socket failed cannot be read any further.
        if (!is_datagram_channel(channel))
            close_channel(orb, dispatcher, channel);
        return 0;
    }
}

} // namespace

extern "C" {

// ---- Channel registration -------------------------------------------------

NB_TALON_INTERNAL nb_result nb_talon_orb_register_channel_socket(nb_talon_orb *orb, nb_talon_channel *channel,
                                                                 uint32_t events)
{
    // Registering a registered socket replaces its registration, so this
    // both widens (3 while output is queued) and narrows (1) the mask.
    nb_result rc = nb_keel_register_socket(orb->dispatcher, nb_talon_channel_socket(channel), events, orb,
                                           &nb_talon_orb_event_handler, channel);
    if (rc != 0)
        return nb_error(rc);
    return 0;
}

NB_TALON_API nb_result nb_talon_orb_register_channel(nb_talon_orb *orb, nb_talon_channel *channel)
{
    // A channel linked into two lists (or twice into one) would be released
    // twice; refuse one that already belongs to an ORB.
    if (channel->orb != nullptr)
        return nb_error(NB_TALON_BAD_VALUE);
    nb_result rc = nb_talon_orb_register_channel_socket(orb, channel, NB_TALON_EVENT_READ);
    if (rc != 0)
        return rc;
    channel->orb = orb;
    channel->orb_prev = nullptr;
    channel->orb_next = orb->channels;
    if (orb->channels != nullptr)
        orb->channels->orb_prev = channel;
    orb->channels = channel;
    return 0;
}

NB_TALON_INTERNAL void nb_talon_orb_unlink_channel(nb_talon_orb *orb, nb_talon_channel *channel)
{
    if (channel->orb_prev == nullptr)
        orb->channels = channel->orb_next;
    else
        channel->orb_prev->orb_next = channel->orb_next;
    if (channel->orb_next != nullptr)
        channel->orb_next->orb_prev = channel->orb_prev;
    // A channel that outlives the ORB's hold (one a bidirectional object
    // still holds) must not lead back to this ORB any more.
    channel->orb = nullptr;
    channel->orb_next = nullptr;
    channel->orb_prev = nullptr;
}

NB_TALON_API nb_result nb_talon_orb_register_bidirectional_object(nb_talon_orb *orb, nb_talon_object *object)
{
    nb_talon_channel *channel = nullptr;
    nb_result rc = nb_talon_object_channel(object, &channel);
    if (rc != 0)
        return nb_error(rc);
    // The reference the ORB's list holds, besides the object's own.
    rc = nb_talon_channel_retain(channel);
    if (rc != 0)
        return nb_error(rc);
    rc = nb_talon_orb_register_channel(orb, channel);
    if (rc != 0)
        nb_talon_channel_fina(channel); // not linked: the reference goes back
    return rc;
}

// ---- Dispatch ---------------------------------------------------------------

NB_TALON_API nb_result nb_talon_orb_dispatch_message(nb_talon_orb *orb, nb_talon_channel *channel,
                                                     nb_talon_message *message, nb_talon_buffer *buffer,
                                                     uint8_t byte_order)
{
    if (nb_talon_message_type(message) != nbop::request)
        return 0;
    nb_result result = 0;
    uint32_t key_length = message->object_key_length;
    nb_talon_servant *servant = key_length <= sizeof message->object_key
                                    ? nb_talon_orb_find_servant(orb, message->object_key, key_length)
                                    : nullptr;
    if (servant == nullptr) {
        log_unknown_object(message);
        send_system_exception(message, NB_TALON_OBJECT_NOT_EXIST, channel);
    } else if (operation_is(message, "_is_a")) {
        // Every registered object answers TRUE; the type asked about is not
        // read.
        result = reply_is_a(channel, message);
    } else {
        call_handler(orb, channel, servant, message, buffer, byte_order);
    }
    nb_talon_channel_ff(channel, buffer);
    return result;
}

// ---- Event handling -----------------------------------------------------------

NB_TALON_INTERNAL nb_result nb_talon_orb_event_handler(void *data, nb_keel dispatcher, nb_socket socket,
                                                       uint32_t events, void *extra)
{
    auto *orb = static_cast<nb_talon_orb *>(data);
    auto *channel = static_cast<nb_talon_channel *>(extra);
    if (channel == nullptr)
        return accept_connection(orb, socket);
    if (nb_talon_channel_output_failure(channel) != 0) {
        close_channel(orb, dispatcher, channel);
        return 0;
    }
    // Writable first: with both bits reported only the flush runs, and the
    // reading waits for the next event.
    if ((events & NB_TALON_EVENT_WRITE) != 0)
        return flush_channel(orb, dispatcher, channel);
    if ((events & NB_TALON_EVENT_READ) != 0)
        return read_channel(orb, dispatcher, channel);
    return 0;
}

} // extern "C"
