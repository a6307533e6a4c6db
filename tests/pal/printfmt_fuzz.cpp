// libFuzzer target for the bounded snprintf. An input is
//   2 bytes   the buffer size, little-endian, taken as a signed value from -4 to 507
//   text      the format, up to a zero byte (digit runs are cut to three digits so that a
//             single input cannot ask for gigabytes of padding)
//   the rest  material for the arguments
// The arguments are exactly those the format's directives take, read as the formatter reads
// them. They sit at the very end of a heap block reached through a hand-built va_list, so that
// AddressSanitizer stops any read past the last one; the output buffer is a heap block of
// exactly the given size, so that any write past the bound stops too.
#include "pal_lib.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

struct reader {
    const uint8_t *p;
    size_t left;
    uint64_t take(size_t bytes)
    {
        uint64_t v = 0;
        for (size_t i = 0; i < bytes && left; ++i, --left)
            v |= uint64_t(*p++) << (8 * i);
        return v;
    }
};

enum class arg { integer, star, pointer, string };

// The arguments a format takes, in the order the formatter reads them.
std::vector<arg> arguments_of(const std::string &fmt)
{
    std::vector<arg> args;
    for (size_t i = 0; i < fmt.size(); ++i) {
        if (fmt[i] != '%')
            continue;
        size_t j = i + 1;
        std::vector<arg> stars;
        while (j < fmt.size() && strchr("0-#l.*123456789", fmt[j])) {
            if (fmt[j] == '*')
                stars.push_back(arg::star);
            ++j;
        }
        args.insert(args.end(), stars.begin(), stars.end()); // used even without a conversion
        char c = j < fmt.size() ? fmt[j] : '\0';
        if (c && strchr("cduox", c))
            args.push_back(arg::integer);
        else if (c == 'p')
            args.push_back(arg::pointer);
        else if (c == 's')
            args.push_back(arg::string);
        if (c && strchr("cduoxps%^", c))
            i = j; // else the directive's characters are read again as text
    }
    return args;
}

std::string format_from(reader &in)
{
    std::string fmt;
    int digits = 0;
    while (in.left) {
        char c = char(in.take(1));
        if (c == '\0')
            break;
        digits = c >= '0' && c <= '9' ? digits + 1 : 0;
        if (digits <= 3)
            fmt.push_back(c);
    }
    return fmt;
}

// The System V x86-64 va_list: with the register areas marked used up, every argument comes
// from overflow_arg_area, one 8-byte slot each.
struct va_list_tag {
    unsigned gp_offset, fp_offset;
    void *overflow_arg_area, *reg_save_area;
};

int format_with_slots(char *buf, int n, const char *fmt, uint64_t *slots)
{
    va_list ap;
    static_assert(sizeof(ap) == sizeof(va_list_tag), "System V x86-64 va_list");
    auto *tag = reinterpret_cast<va_list_tag *>(&ap);
    *tag = {48, 304, slots, nullptr};
    return pal_lib::vsprintf(buf, n, fmt, ap);
}

// The variadic entry itself, for argument lists short enough to spell out.
int format_variadic(char *buf, int n, const char *fmt, const uint64_t *a, size_t count)
{
    switch (count) {
    case 0:
        return pal_lib::snprintf(buf, n, fmt);
    case 1:
        return pal_lib::snprintf(buf, n, fmt, a[0]);
    case 2:
        return pal_lib::snprintf(buf, n, fmt, a[0], a[1]);
    case 3:
        return pal_lib::snprintf(buf, n, fmt, a[0], a[1], a[2]);
    case 4:
        return pal_lib::snprintf(buf, n, fmt, a[0], a[1], a[2], a[3]);
    case 5:
        return pal_lib::snprintf(buf, n, fmt, a[0], a[1], a[2], a[3], a[4]);
    default:
        return pal_lib::snprintf(buf, n, fmt, a[0], a[1], a[2], a[3], a[4], a[5]);
    }
}

const char *const fixed_strings[] = {"", "Hello World", "tab\there\x7f\x80\xff", "x"};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    reader in{data, size};
    int n = int(in.take(2) % 512) - 4;
    std::string fmt = format_from(in);
    std::vector<arg> kinds = arguments_of(fmt);

    // A string of the input's own, in a block of exactly its size.
    size_t own_len = size_t(in.take(1) % 24);
    char *own = static_cast<char *>(malloc(own_len + 1));
    for (size_t i = 0; i < own_len; ++i)
        own[i] = char(in.take(1) | 1);
    own[own_len] = '\0';

    size_t count = kinds.size();
    auto *slots = static_cast<uint64_t *>(malloc(count ? count * sizeof(uint64_t) : 1));
    for (size_t i = 0; i < count; ++i) {
        uint64_t v = in.take(8);
        switch (kinds[i]) {
        case arg::star: // widths and precisions stay small; negative ones included
            slots[i] = uint64_t(int64_t(v % 601) - 300);
            break;
        case arg::string: {
            size_t pick = v % 6;
            slots[i] = pick < 4    ? reinterpret_cast<uintptr_t>(fixed_strings[pick])
                       : pick == 4 ? reinterpret_cast<uintptr_t>(own)
                                   : 0;
            break;
        }
        default:
            slots[i] = v;
        }
    }

    // The whole output first, then the bounded run that must agree with it. An input's output
    // stays far below `roomy`: at most some 1000 characters for each character of the format.
    constexpr int roomy = 1 << 20;
    static char full[roomy], again[roomy];
    int len = format_with_slots(full, roomy, fmt.c_str(), slots);
    if (len < 0 || len >= roomy)
        abort(); // inputs are bounded well below this
    if (count <= 6 && (format_variadic(again, roomy, fmt.c_str(), slots, count) != len ||
                       memcmp(again, full, size_t(len) + 1) != 0))
        abort();

    char *bounded = n > 0 ? static_cast<char *>(malloc(size_t(n))) : nullptr;
    int r = format_with_slots(bounded ? bounded : full, n, fmt.c_str(), slots);
    if (n <= 0) {
        if (r != -1)
            abort();
    } else {
        size_t stored = size_t(len < n - 1 ? len : n - 1);
        if (r != len || memcmp(bounded, full, stored) != 0 || bounded[stored] != '\0')
            abort();
    }
    free(bounded);
    free(slots);
    free(own);
    return 0;
}
