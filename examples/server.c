/*
 * A minimal talon server in C: one servant, "Greeter", whose operation
 * "greet" takes a string and replies "hello, " followed by it. Prints the
 * object URL and serves until SIGINT or SIGTERM.
 */
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include "talon.h"

static volatile sig_atomic_t stopping = 0;

static void stop(int signal_number)
{
    (void)signal_number;
    stopping = 1;
}

static nb_result greeter(void *servant, nb_keel dispatcher, nb_talon_orb *orb, nb_talon_channel *channel,
                         nb_talon_message *message, nb_talon_buffer *args, const char *operation,
                         uint32_t operation_length, uint32_t request_id, uint8_t byte_order)
{
    char name[64];
    char greeting[80];
    uint32_t length = sizeof name;
    nb_talon_buffer *reply = NULL;
    nb_result rc;
    (void)servant;
    (void)dispatcher;
    (void)orb;
    (void)message;

    /* Operation names arrive with their NUL. */
    if (operation_length != sizeof "greet" || memcmp(operation, "greet", sizeof "greet") != 0)
        return NB_TALON_BAD_OPERATION;
    rc = nb_talon_buffer_get_cstring(args, name, &length, byte_order);
    if (rc != 0)
        return rc;
    if (length == 0 || name[length - 1] != '\0')
        return NB_TALON_MARSHAL;
    snprintf(greeting, sizeof greeting, "hello, %s", name);

    rc = nb_talon_channel_start_reply(channel, &reply, request_id, 0);
    if (rc == 0)
        rc = nb_talon_buffer_put_cstring(reply, greeting);
    if (rc == 0)
        rc = nb_talon_channel_send(channel, reply, NULL, NULL, 0);
    return rc == NB_TALON_QUEUED ? 0 : rc;
}

int main(void)
{
    nb_talon_protocol protocols[] = {
        {"iiop", TAG_INTERNET_IOP, "127.0.0.1", 0, "NODELAY"},
        {NULL, 0, NULL, 0, NULL},
    };
    nb_keel keel = NULL;
    nb_talon_orb *orb = NULL;
    char url[64];
    nb_result rc;

    signal(SIGINT, stop);
    signal(SIGTERM, stop);
    rc = nb_keel_init(&keel);
    if (rc != 0) {
        fprintf(stderr, "server: nb_keel_init: %d\n", (int)rc);
        return 1;
    }
    rc = nb_talon_orb_init(&orb, keel, protocols, NULL, NULL, NULL);
    if (rc == 0)
        rc = nb_talon_orb_register_servant(orb, NULL, greeter, "Greeter", NULL, NULL);
    if (rc == 0)
        rc = nb_talon_orb_protocol_to_url(orb, "iiop", "Greeter", url);
    if (rc != 0) {
        fprintf(stderr, "server: %s (%d)\n", nb_talon_result_name(rc) ? nb_talon_result_name(rc) : "failed", (int)rc);
    } else {
        printf("%s\n", url);
        fflush(stdout);
        /* A signal cuts the wait short; the timeout bounds the rest. */
        while (!stopping)
            nb_keel_run_once(keel, 200);
    }
    if (orb != NULL)
        nb_talon_orb_fina(orb);
    nb_keel_fina(keel);
    return rc == 0 ? 0 : 1;
}
