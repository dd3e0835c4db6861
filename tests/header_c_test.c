/* The public headers compile as C11 and the shared library works from C: a
 * round trip through a buffer grown from no storage, and a read past the end
 * that is refused and logged through the installed sink. Exits non-zero on the
 * first wrong result. */
#include <stdio.h>
#include <string.h>

#include "keel.h"
#include "talon.h"

static int errors_logged;

static void count_errors(void *user, int level, const char *source_file, int line, const char *function_name,
                         const char *message)
{
    (void)user;
    (void)source_file;
    (void)line;
    (void)function_name;
    (void)message;
    if (level == 2)
        ++errors_logged;
}

static int fail(const char *what)
{
    fprintf(stderr, "header_c_test: %s\n", what);
    return 1;
}

int main(void)
{
    static const uint8_t expected[] = {0x04, 0x03, 0x02, 0x01, 0x03, 0x00, 0x00, 0x00, 'h', 'i', 0x00};
    nb_talon_buffer *buffer = NULL;
    uint32_t value = 0;
    char text[8];
    uint32_t length = sizeof text;
    int failed = 0;

    nb_log_set_sink(count_errors, NULL);
    if (nb_talon_buffer_init(&buffer) != NB_TALON_OK || buffer == NULL)
        return fail("init");
    if (nb_talon_buffer_put_ulong(buffer, 0x01020304u) != NB_TALON_OK ||
        nb_talon_buffer_put_cstring(buffer, "hi") != NB_TALON_OK)
        failed = fail("put");
    else if (nb_talon_buffer_bytes_used(buffer) != sizeof expected ||
             memcmp(nb_talon_buffer_octets(buffer), expected, sizeof expected) != 0)
        failed = fail("octets written");
    else if (nb_talon_buffer_get_ulong(buffer, &value, NB_TALON_LITTLE_ENDIAN) != NB_TALON_OK || value != 0x01020304u)
        failed = fail("get_ulong");
    else if (nb_talon_buffer_get_cstring(buffer, text, &length, NB_TALON_LITTLE_ENDIAN) != NB_TALON_OK || length != 3 ||
             strcmp(text, "hi") != 0)
        failed = fail("get_cstring");
    else if (nb_talon_buffer_get_octet(buffer, (uint8_t *)text) != NB_TALON_MARSHAL || errors_logged != 1)
        failed = fail("read past the end");
    nb_talon_buffer_fina(buffer);
    return failed;
}
