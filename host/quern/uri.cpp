// Stream URIs, parsed strictly: a name that is almost right opens nothing rather than some
// other endpoint.
#include "quern.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

namespace
{

enum class body { path, pipe_name, endpoint };

struct scheme {
    const char *prefix;
    quern_uri_kind kind;
    body form;
};

constexpr scheme schemes[] = {
    {"file:", uri_file, body::path},      {"pipe.srv:", uri_pipe_server, body::pipe_name},
    {"pipe:", uri_pipe, body::pipe_name}, {"udp.srv:", uri_udp_server, body::endpoint},
    {"udp:", uri_udp, body::endpoint},    {"tcp.srv:", uri_tcp_server, body::endpoint},
    {"tcp:", uri_tcp, body::endpoint},
};

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// A decimal number without sign or leading zeros, at most `max`; `*s` moves past it.
bool parse_decimal(const char **s, uint32_t max, uint32_t *out)
{
    const char *p = *s;
    if (!is_digit(*p) || (p[0] == '0' && is_digit(p[1])))
        return false;
    uint32_t v = 0;
    for (; is_digit(*p); ++p) {
        v = v * 10 + uint32_t(*p - '0');
        if (v > max)
            return false; // also stops long digit runs before they could overflow
    }
    *s = p;
    *out = v;
    return true;
}

// Four dotted decimal parts of 0 to 255, then ':' and a port of 0 to 65535, then the end.
bool parse_endpoint(const char *s, uint32_t *address, uint16_t *port)
{
    uint32_t host = 0;
    for (int part = 0; part < 4; ++part) {
        uint32_t v;
        if (!parse_decimal(&s, 255, &v))
            return false;
        host = host << 8 | v;
        if (*s++ != (part < 3 ? '.' : ':'))
            return false;
    }
    uint32_t p;
    if (!parse_decimal(&s, 65535, &p) || *s != '\0')
        return false;
    *address = htonl(host);
    *port = uint16_t(p);
    return true;
}

bool pipe_name_char(char c)
{
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
           c == '-' || c == '.';
}

bool valid_pipe_name(const char *s)
{
    size_t n = 0;
    for (; s[n]; ++n)
        if (n >= quern_pipe_name_max || !pipe_name_char(s[n]))
            return false;
    return n > 0;
}

} // namespace

quern_uri quern_parse_uri(const char *uri)
{
    quern_uri u{uri_invalid, nullptr, 0, 0};
    if (!uri)
        return u;
    for (const scheme &sc : schemes) {
        size_t len = strlen(sc.prefix);
        if (strncmp(uri, sc.prefix, len) != 0)
            continue;
        const char *rest = uri + len;
        bool ok = false;
        switch (sc.form) {
        case body::path:
            ok = *rest != '\0';
            break;
        case body::pipe_name:
            ok = valid_pipe_name(rest);
            break;
        case body::endpoint:
            ok = parse_endpoint(rest, &u.address, &u.port);
            break;
        }
        if (ok) {
            u.kind = sc.kind;
            u.path = rest;
        }
        return u;
    }
    return u;
}

void quern_format_udp_uri(char *out, size_t size, uint32_t address, uint16_t port)
{
    if (size == 0)
        return;
    uint32_t h = ntohl(address);
    snprintf(out, size, "udp:%u.%u.%u.%u:%u", h >> 24, (h >> 16) & 255, (h >> 8) & 255, h & 255,
             unsigned(port));
}
