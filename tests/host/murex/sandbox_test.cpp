// sandbox_create: a well-formed request is recorded as asked; a malformed one is refused and
// leaves no record.
#include "temp_dir.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <shim_unistd.h>
#include <string>
#include <sys/stat.h>
#include <sys/un.h>

using namespace testsupport;

namespace
{

// Stores the port in network byte order, so 8000 goes in big-endian and the record is expected to
// show it back as plain 8000.
sockaddr_in ipv4(const char *address, uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, address, &a.sin_addr);
    a.sin_port = htons(port);
    return a;
}

// Same as ipv4 for IPv6; the record is expected to show this family's address in brackets, as
// [::1]:9000.
sockaddr_in6 ipv6(const char *address, uint16_t port)
{
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    inet_pton(AF_INET6, address, &a.sin6_addr);
    a.sin6_port = htons(port);
    return a;
}

// Lets a rule point at either address family through one pointer type; the rule carries the real
// length beside it.
sockaddr *any(void *address)
{
    return static_cast<sockaddr *>(address);
}

class SandboxTest : public ::testing::Test
{
  protected:
    temp_dir dir;
    std::string root;
    // Declared after dir, so dir exists before its file name is taken; the file itself is only
    // made by sandbox_create.
    std::string log = dir.file("sandboxes");

    // The root is resolved with realpath so the expected lines match the resolved path the record
    // holds; setenv with overwrite 1 points every test at its own log.
    void SetUp() override
    {
        ASSERT_EQ(0, mkdir(dir.file("root").c_str(), 0700));
        char real[PATH_MAX];
        ASSERT_TRUE(realpath(dir.file("root").c_str(), real));
        root = real;
        setenv("MUREX_SANDBOX_LOG", log.c_str(), 1);
    }

    std::string recorded() const
    {
        return read_file(log);
    }
};

TEST_F(SandboxTest, RecordsWellFormedRequests)
{
    sockaddr_in remote4 = ipv4("127.0.0.1", 8000);
    sockaddr_in remote4b = ipv4("10.1.2.3", 53);
    sockaddr_in6 local6 = ipv6("::1", 9000);
    // A rule with a zero length and a null local address is expected to be recorded as local=-.
    net_sb_rule one{0, nullptr, sizeof remote4, any(&remote4)};
    net_sb_rule two[] = {
        {sizeof local6, any(&local6), sizeof remote4b, any(&remote4b)},
        {sizeof local6, any(&local6), 0, nullptr},
    };
    net_sb none{0, nullptr};
    net_sb single{1, &one};
    net_sb pair{2, two};
    struct row {
        const char *name;
        int flags;
        net_sb *sb;
        int nrules;
        std::string rule_lines;
    };
    const row rows[] = {
        {"no rule set", 0, nullptr, 0, ""},
        {"empty rule set", SANDBOX_FS, &none, 0, ""},
        {"one remote IPv4 address", 7, &single, 1, "rule local=- remote=127.0.0.1:8000\n"},
        {"IPv6 local addresses", SANDBOX_NET, &pair, 2,
         "rule local=[::1]:9000 remote=10.1.2.3:53\nrule local=[::1]:9000 remote=-\n"},
    };
    // Grows across the loop: each accepted call appends to the log, so after the third row the
    // file must hold all three requests in order.
    std::string expected;
    for (const row &c : rows) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(0, sandbox_create(c.flags, root.c_str(), c.sb));
        // One header line per request, then one line per rule; with flags 7 and one rule this
        // gives "sandbox flags=7 rules=1 root=…" followed by its rule line.
        expected += "sandbox flags=" + std::to_string(c.flags) +
                    " rules=" + std::to_string(c.nrules) + " root=" + root + "\n" + c.rule_lines;
        EXPECT_EQ(expected, recorded());
    }
}

TEST_F(SandboxTest, RootIsResolvedAndKeptOnItsLine)
{
    // The newline and backslash in this name must be written as \x0a and \x5c so a request stays
    // on its one line.
    std::string odd = dir.file("odd\nname\\");
    ASSERT_EQ(0, mkdir(odd.c_str(), 0700));
    // "odd/../root/." resolves to root itself, so the first record line shows the plain root.
    ASSERT_EQ(0, sandbox_create(0, (odd + "/../root/.").c_str(), nullptr));
    ASSERT_EQ(0, sandbox_create(0, odd.c_str(), nullptr));
    // The resolved directory that holds both root and the odd directory.
    std::string parent = root.substr(0, root.rfind('/'));
    EXPECT_EQ("sandbox flags=0 rules=0 root=" + root + "\n" +
                  "sandbox flags=0 rules=0 root=" + parent + "/odd\\x0aname\\x5c\n",
              recorded());
}

TEST_F(SandboxTest, RefusesMalformedRequests)
{
    ASSERT_TRUE(write_file(dir.file("plain"), ""));
    sockaddr_in good = ipv4("127.0.0.1", 8000);
    sockaddr_un local{};
    local.sun_family = AF_UNIX;
    // Each malformed rule is used alone in a one-rule set by the rows below.
    net_sb_rule rules[] = {
        {0, nullptr, 0, nullptr},                        // no address at all
        {sizeof good, nullptr, sizeof good, any(&good)}, // length without address
        {0, any(&good), sizeof good, any(&good)},        // address without length
        {0, nullptr, 8, any(&good)},                     // address cut short
        {0, nullptr, sizeof(sockaddr_in6), any(&good)},  // IPv4 with an IPv6 length
        {0, nullptr, sizeof local, any(&local)},         // not an IP address
        {0, nullptr, -16, any(&good)},                   // negative length
    };
    struct row {
        const char *name;
        int flags;
        const char *path;
        net_sb sb;
        int error;
    };
    std::string missing = dir.file("missing"), plain = dir.file("plain");
    // Every row uses a valid root unless the root is what is under test, so exactly one thing is
    // wrong per row.
    const row rows[] = {
        {"unknown flag", 8, root.c_str(), {0, nullptr}, EINVAL},
        {"negative flags", -1, root.c_str(), {0, nullptr}, EINVAL},
        {"null path", 0, nullptr, {0, nullptr}, EINVAL},
        {"empty path", 0, "", {0, nullptr}, EINVAL},
        {"missing root", 0, missing.c_str(), {0, nullptr}, ENOENT},
        {"root is a file", 0, plain.c_str(), {0, nullptr}, ENOTDIR},
        {"negative rule count", 0, root.c_str(), {-1, rules}, EINVAL},
        {"too many rules", 0, root.c_str(), {NET_SB_MAX_RULES + 1, rules}, EINVAL},
        {"rules missing", 0, root.c_str(), {1, nullptr}, EINVAL},
        {"rule without addresses", 0, root.c_str(), {1, &rules[0]}, EINVAL},
        {"local length without address", 0, root.c_str(), {1, &rules[1]}, EINVAL},
        {"local address without length", 0, root.c_str(), {1, &rules[2]}, EINVAL},
        {"short remote address", 0, root.c_str(), {1, &rules[3]}, EINVAL},
        {"IPv4 remote of IPv6 length", 0, root.c_str(), {1, &rules[4]}, EINVAL},
        {"UNIX remote address", 0, root.c_str(), {1, &rules[5]}, EINVAL},
        {"negative remote length", 0, root.c_str(), {1, &rules[6]}, EINVAL},
    };
    for (const row &c : rows) {
        SCOPED_TRACE(c.name);
        // A copy, because the rows are const and sandbox_create takes a non-const pointer.
        net_sb sb = c.sb;
        // Cleared so an errno left by an earlier call cannot pass the check.
        errno = 0;
        EXPECT_EQ(-1, sandbox_create(c.flags, c.path, &sb));
        EXPECT_EQ(c.error, errno);
    }
    struct stat st;
    // stat must fail: not even an empty log file may have been created by any refused request.
    EXPECT_NE(0, stat(log.c_str(), &st)) << "a refused request was recorded:\n" << recorded();
}

TEST_F(SandboxTest, RecordThatCannotBeWrittenIsAnError)
{
    // The log's directory does not exist, so writing the record fails and the call is expected to
    // report ENOENT.
    setenv("MUREX_SANDBOX_LOG", dir.file("missing/sandboxes").c_str(), 1);
    errno = 0;
    EXPECT_EQ(-1, sandbox_create(0, root.c_str(), nullptr));
    EXPECT_EQ(ENOENT, errno);
}

} // namespace
