/*
 * A minimal talon client in C: calls "greet" on the object at the URL given
 * and prints the reply. Usage: client URL [NAME]
 */
#include <stdio.h>

#include "talon.h"

static int failed(const char *step, nb_result rc)
{
    const char *name = nb_talon_result_name(rc);
    fprintf(stderr, "client: %s: %s (%d)\n", step, name ? name : "failed", (int)rc);
    return 1;
}

static int greet(nb_talon_object *object, const char *name)
{
    nb_talon_buffer *buffer = NULL;
    nb_talon_message *message = NULL;
    uint8_t order = NB_TALON_LITTLE_ENDIAN;
    char greeting[128];
    uint32_t length = sizeof greeting;
    nb_result rc;

    /* The operation goes out with its NUL, and the length counts it. */
    rc = nb_talon_object_start_request(object, "greet", sizeof "greet", 1, &buffer);
    if (rc != 0)
        return failed("start_request", rc);
    rc = nb_talon_buffer_put_cstring(buffer, name);
    if (rc != 0)
        return failed("put_cstring", rc);
    rc = nb_talon_object_send(object, buffer, NULL, NULL, 0);
    if (rc != 0 && rc != NB_TALON_QUEUED)
        return failed("send", rc);
    /* A blocking receive: it returns with the reply, an exception's code,
     * or the socket timeout's 9002. */
    rc = nb_talon_object_recv(object, &message, &buffer, &order, 1);
    if (rc != 0)
        return failed("recv", rc);
    if (buffer == NULL)
        return failed("recv", NB_TALON_EXCEPTION);
    rc = nb_talon_buffer_get_cstring(buffer, greeting, &length, order);
    if (rc != 0 || length == 0 || greeting[length - 1] != '\0')
        return failed("get_cstring", rc != 0 ? rc : NB_TALON_MARSHAL);
    printf("%s\n", greeting);
    return 0;
}

int main(int argc, char **argv)
{
    nb_socket_options options = NULL;
    nb_talon_object *object = NULL;
    nb_result rc;
    int status;

    if (argc < 2) {
        fprintf(stderr, "usage: client URL [NAME]\n");
        return 2;
    }
    /* Bound every send and receive so that the call never hangs. */
    rc = nb_socket_options_init(&options);
    if (rc != 0)
        return failed("nb_socket_options_init", rc);
    nb_socket_options_set_timeout(options, 5000);
    rc = nb_talon_object_init_from_url(&object, argv[1], options, 0);
    if (rc != 0) {
        nb_socket_options_fina(options);
        return failed("init_from_url", rc);
    }
    status = greet(object, argc > 2 ? argv[2] : "world");
    nb_talon_object_fina(object);
    nb_socket_options_fina(options);
    return status;
}
