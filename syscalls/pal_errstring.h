/* The platform error texts, indexed by platform error number. Every handler module keeps its
 * own copy in its object for the library OS's diagnostics, although no handler reads it; the
 * library OS converts error numbers with convert_pal_errno instead. Include it in exactly one
 * source of a module. The table is local to each module, under its plain name rather than a C++
 * one, so that the ten modules link side by side and tools find it in each. */
#ifndef TESSARIN_PAL_ERRSTRING_H
#define TESSARIN_PAL_ERRSTRING_H

#define PAL_ERROR_BOUND 26

__attribute__((used)) static const char *const
    pal_errstring[PAL_ERROR_BOUND] __asm__("pal_errstring") = {
        "Success",
        "Function not implemented",
        "Symbol not defined",
        "Function not supported",
        "Invalid argument",
        "Name/Path is too long",
        "Operation Denied",
        "Handle Corrupted",
        "Stream already exists",
        "Stream does not exists",
        "Stream is File",
        "Stream is Directory",
        "Stream is Device",
        "Operation interrupted",
        "Buffer overflowed",
        "Invalid address",
        "Not enough memory",
        "Thread state unkillable",
        "Inconsistent system state",
        "Try again",
        "End of stream",
        "Not a server",
        "Not a connection",
        "Zero size",
        "Connection failed",
        "Resource address not exist",
};

#endif
