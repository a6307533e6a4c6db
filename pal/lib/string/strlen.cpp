// String lengths with int sizes, for programs without a C library.
#include "../pal_lib.h"

PAL_LIB_BEGIN

int strnlen(const char *str, int maxlen)
{
    int n = 0;
    while ((maxlen < 0 || n < maxlen) && str[n] != '\0' && n < 0x7fffffff)
        ++n;
    return n;
}

int strlen(const char *str)
{
    return strnlen(str, -1);
}

PAL_LIB_END
