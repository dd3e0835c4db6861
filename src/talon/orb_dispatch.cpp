// Dispatch: a Request handed to the servant its object key names, "_is_a"
// answered here, and the system-exception Replies for what fails.
#include <cstring>
#include <string_view>

#include "log.h"
#include "nbop.h"
#include "orb.h"

namespace {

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
    // Queued is as good as written: replies to one read leave together.
    nb_result rc = nb_talon_channel_send(channel, reply, nullptr, nullptr, 0);
    if (rc != 0 && rc != NB_TALON_QUEUED)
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

// A Request that arrives while servants on the same connection already wait
// as deep as dispatches nest (each for a callback its peer has not answered)
// is answered at once instead of being dispatched inside the innermost wait,
// so that no input can grow the stack.
void refuse_nested(nb_talon_channel *channel, nb_talon_message *message)
{
    nb_ipv4_address peer{};
    uint16_t port = 0;
    nb_talon_channel_last_recv_from(channel, &peer, &port);
    char name[nbop::host_room];
    nb_ipv4_address_name(peer, name, sizeof name);
    NB_TALON_LOG_LIMITED(1, "nb_talon_orb_dispatch_message",
                         "Request from %s, %d refused: %u calls on the connection wait for their callbacks\n", name,
                         static_cast<int>(port), static_cast<unsigned>(nb_talon_dispatch_depth));
    send_system_exception(message, NB_TALON_TOO_LONG, channel);
}

} // namespace

extern "C" {

NB_TALON_INTERNAL void nb_talon_orb_refuse_request(nb_talon_channel *channel, nb_result rc)
{
    nb_ipv4_address peer{};
    uint16_t port = 0;
    nb_talon_channel_last_recv_from(channel, &peer, &port);
    char name[nbop::host_room];
    nb_ipv4_address_name(peer, name, sizeof name);
    if (rc == NB_TALON_TOO_LONG)
        NB_TALON_LOG_LIMITED(1, "nb_talon_orb_refuse_request",
                             "unreadable Request from %s, %d: object key or operation longer than %u octets\n", name,
                             static_cast<int>(port), static_cast<unsigned>(nbop::key_room));
    else if (rc == NB_TALON_MARSHAL)
        NB_TALON_LOG_LIMITED(1, "nb_talon_orb_refuse_request",
                             "unreadable Request from %s, %d: its header runs past the end of the message\n", name,
                             static_cast<int>(port));
    else
        NB_TALON_LOG_LIMITED(1, "nb_talon_orb_refuse_request", "unreadable Request from %s, %d: result %d\n", name,
                             static_cast<int>(port), static_cast<int>(rc));
    // Without its request id there is nothing to address an answer to; a
    // oneway gets none anyway.
    if (nb_talon_channel_request_identified(channel))
        send_system_exception(channel->message, NB_TALON_MARSHAL, channel);
}

NB_TALON_API nb_result nb_talon_orb_dispatch_message(nb_talon_orb *orb, nb_talon_channel *channel,
                                                     nb_talon_message *message, nb_talon_buffer *buffer,
                                                     uint8_t byte_order)
{
    if (nb_talon_message_type(message) != nbop::request)
        return 0;
    nb_result result = 0;
    if (nb_talon_channel_begin_dispatch(channel, message) > nb_talon_dispatch_depth) {
        refuse_nested(channel, message);
        nb_talon_channel_end_dispatch(channel, buffer);
        return 0;
    }
    uint32_t key_length = message->object_key_length;
    nb_talon_servant *servant = key_length <= sizeof message->object_key
                                    ? nb_talon_orb_find_servant(orb, message->object_key, key_length)
                                    : nullptr;
    if (servant == nullptr) {
        nb_talon_orb_log_unknown_object(message);
        send_system_exception(message, NB_TALON_OBJECT_NOT_EXIST, channel);
    } else if (operation_is(message, "_is_a")) {
        // Every registered object answers TRUE; the type asked about is not
        // read.
        result = reply_is_a(channel, message);
    } else {
        call_handler(orb, channel, servant, message, buffer, byte_order);
    }
    nb_talon_channel_end_dispatch(channel, buffer);
    return result;
}

} // extern "C"
