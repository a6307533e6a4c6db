// sandbox_create for plain Linux: checks the request and records it as text, one line for the
// sandbox and one per rule, so that whoever set it up can see what was asked for.
#include "shim_unistd.h"
#include "state_dir.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

constexpr int known_flags = SANDBOX_FS | SANDBOX_NET | SANDBOX_RPC;
// "[" address "]:" port, or "-" for none.
constexpr size_t address_text_size = INET6_ADDRSTRLEN + 16;
// The root escaped (at most four characters a byte) and the words around it.
constexpr size_t sandbox_line_size = 4 * PATH_MAX + 64;
constexpr size_t rule_line_size = 2 * address_text_size + 32;

// An address is absent (length 0 and null) or a whole IPv4 or IPv6 socket address.
bool address_ok(int len, const sockaddr *addr)
{
    if (len == 0 && !addr)
        return true;
    if (!addr || len < (int)sizeof(sockaddr_in))
        return false;
    if (addr->sa_family == AF_INET)
        return len == (int)sizeof(sockaddr_in);
    if (addr->sa_family == AF_INET6)
        return len == (int)sizeof(sockaddr_in6);
    return false;
}

bool rules_ok(const net_sb *sb)
{
    if (!sb)
        return true;
    if (sb->nrules < 0 || sb->nrules > NET_SB_MAX_RULES || (sb->nrules > 0 && !sb->rules))
        return false;
    for (int i = 0; i < sb->nrules; ++i) {
        const net_sb_rule &rule = sb->rules[i];
        if (!address_ok(rule.l_addrlen, rule.l_addr) || !address_ok(rule.r_addrlen, rule.r_addr))
            return false;
        if (!rule.l_addr && !rule.r_addr)
            return false; // a rule between no addresses allows nothing
    }
    return true;
}

void address_text(const sockaddr *addr, char *out)
{
    char host[INET6_ADDRSTRLEN] = "";
    if (!addr) {
        snprintf(out, address_text_size, "-");
    } else if (addr->sa_family == AF_INET) {
        const auto *in = reinterpret_cast<const sockaddr_in *>(addr);
        inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
        snprintf(out, address_text_size, "%s:%u", host, (unsigned)ntohs(in->sin_port));
    } else {
        const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(addr);
        inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
        snprintf(out, address_text_size, "[%s]:%u", host, (unsigned)ntohs(in6->sin6_port));
    }
}

// A root may hold any byte but "/" and NUL; control bytes and "\" are written as \xHH so that
// every record stays on its lines.
size_t escape(const char *in, char *out)
{
    size_t n = 0;
    for (const unsigned char *c = reinterpret_cast<const unsigned char *>(in); *c; ++c) {
        if (*c < 0x20 || *c == 0x7f || *c == '\\')
            n += (size_t)sprintf(out + n, "\\x%02x", *c);
        else
            out[n++] = (char)*c;
    }
    out[n] = '\0';
    return n;
}

// The whole request in one buffer, written with one append so that records of processes that
// ask at the same time do not interleave.
char *format_request(int flags, const char *root, const net_sb *sb, size_t &len)
{
    int nrules = sb ? sb->nrules : 0;
    char *text = static_cast<char *>(malloc(sandbox_line_size + (size_t)nrules * rule_line_size));
    if (!text) {
        errno = ENOMEM;
        return nullptr;
    }
    char *escaped = static_cast<char *>(malloc(4 * PATH_MAX + 1));
    if (!escaped) {
        free(text);
        errno = ENOMEM;
        return nullptr;
    }
    escape(root, escaped);
    len = (size_t)sprintf(text, "sandbox flags=%d rules=%d root=%s\n", flags, nrules, escaped);
    free(escaped);
    for (int i = 0; i < nrules; ++i) {
        char local[address_text_size], remote[address_text_size];
        address_text(sb->rules[i].l_addr, local);
        address_text(sb->rules[i].r_addr, remote);
        len += (size_t)sprintf(text + len, "rule local=%s remote=%s\n", local, remote);
    }
    return text;
}

bool append_record(const char *text, size_t len)
{
    char log[PATH_MAX];
    if (!murex::state_path("MUREX_SANDBOX_LOG", "sandboxes", log, sizeof log))
        return false;
    int fd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    ssize_t n = write(fd, text, len);
    int saved = n < 0 ? errno : EIO;
    bool written = n == (ssize_t)len;
    if (close(fd) != 0 && written) {
        saved = errno;
        written = false;
    }
    errno = saved;
    return written;
}

} // namespace

extern "C" int sandbox_create(int flags, const char *path, struct net_sb *sb)
{
    if ((flags & ~known_flags) != 0 || !path || !*path || !rules_ok(sb)) {
        errno = EINVAL;
        return -1;
    }
    char root[PATH_MAX];
    if (!realpath(path, root))
        return -1;
    struct stat st;
    if (stat(root, &st) != 0)
        return -1;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return -1;
    }
    size_t len = 0;
    char *text = format_request(flags, root, sb, len);
    if (!text)
        return -1;
    bool ok = append_record(text, len);
    int saved = errno;
    free(text);
    errno = saved;
    return ok ? 0 : -1;
}
