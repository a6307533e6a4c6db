// cagemaker: makes the directory "test_sandbox" and asks the library OS for a sandbox rooted
// there, with one network rule for a remote IPv4 address. It prints nothing.
#include "native_support.h"

#include <shim_unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>

namespace
{

constexpr char sandbox_dir[] = "test_sandbox";
constexpr mode_t sandbox_mode = 0700;
constexpr char remote_address[] = "127.0.0.1";
constexpr uint16_t remote_port = 8000;
constexpr int sandbox_flags = SANDBOX_FS | SANDBOX_NET | SANDBOX_RPC;

} // namespace

int main()
{
    hold_standard_streams();
    // Unchecked: the directory of an earlier run serves as well, and whether the sandbox can
    // be had is the library OS's to decide.
    mkdir(sandbox_dir, sandbox_mode);

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    inet_pton(AF_INET, remote_address, &addr.sin_addr);
    addr.sin_port = htons(remote_port);

    net_sb_rule rule{};
    rule.l_addrlen = 0;
    rule.l_addr = nullptr;
    rule.r_addrlen = sizeof addr;
    rule.r_addr = reinterpret_cast<sockaddr *>(&addr);

    net_sb sb{};
    sb.nrules = 1;
    sb.rules = &rule;

    sandbox_create(sandbox_flags, sandbox_dir, &sb);
    return 0;
}
