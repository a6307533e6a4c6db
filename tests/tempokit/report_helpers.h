// Records and captured reports for the timing library's tests.
#pragma once

#include "lib_timing.h"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>

// A result record holding these samples of {microseconds, iterations}, inserted in this order.
inline result_t record_of(std::initializer_list<std::pair<uint64, uint64>> samples)
{
    result_t r;
    insertinit(&r);
    for (auto [u, n] : samples)
        insertsort(u, n, &r);
    return r;
}

// What `print` writes to the library's output stream, through a stream of its own; the
// stream is unset again afterwards.
inline std::string printed(const std::function<void()> &print)
{
    char *text = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&text, &size);
    timing(out);
    print();
    timing(nullptr);
    fclose(out);
    std::string s(text, size);
    free(text);
    return s;
}
