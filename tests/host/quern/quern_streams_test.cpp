// libquern's streams on real files and sockets, within one process.
#include "quern_test_util.h"
#include "temp_dir.h"

#include <cstring>
#include <string>
#include <sys/stat.h>

using namespace quern_test;
using testsupport::read_file;
using testsupport::temp_dir;
using testsupport::write_file;

namespace
{

constexpr PAL_FLG rdwr = PAL_ACCESS_RDWR;
constexpr PAL_FLG create = PAL_CREATE_TRY;

// Wraps a path as a "file:" URI; here share is the permission bits of a newly made file, and how
// defaults to creating the file only if it is missing.
PAL_HANDLE open_file(const std::string &path, PAL_FLG access = rdwr, PAL_FLG share = 0600,
                     PAL_FLG how = create)
{
    return TnStreamOpen(("file:" + path).c_str(), access, share, how, 0);
}

PAL_HANDLE open_stream(const std::string &uri)
{
    // Share stays 0 because a udp.srv open with nonzero share is refused (see
    // QuernUri.MalformedUrisOpenNothing).
    return TnStreamOpen(uri.c_str(), rdwr, 0, create, 0);
}

TEST(QuernFile, CreatesWithItsPermissionsAndHonoursOffsets)
{
    temp_dir dir;
    const std::string path = dir.file("data");
    owned f{open_file(path)};
    ASSERT_TRUE(f);
    EXPECT_EQ(PAL_IDX(pal_type_file), f->type);
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    // Only the permission bits are compared, so the file-type bits in st_mode do not matter.
    EXPECT_EQ(0600u, st.st_mode & 0777);

    // Writing at offset 5 into an empty file leaves bytes 0 to 4 as a gap. The write at 0 then
    // fills two of them, so the file reads "xy", three zero bytes, then "abc": 8 bytes.
    EXPECT_EQ(3u, TnStreamWrite(f.get(), 5, 3, "abc", nullptr));
    EXPECT_EQ(2u, TnStreamWrite(f.get(), 0, 2, "xy", nullptr));
    EXPECT_TRUE(TnStreamFlush(f.get()));
    // The length is given explicitly because the embedded zero bytes would otherwise end the
    // string after "xy".
    EXPECT_EQ(std::string("xy\0\0\0abc", 8), read_file(path));

    char buf[16] = {};
    // 16 bytes are asked for from offset 5, but the file ends at 8, so only 3 come back. buf was
    // zeroed, so those 3 bytes still form a terminated string.
    EXPECT_EQ(3u, TnStreamRead(f.get(), 5, sizeof buf, buf, nullptr, 0));
    EXPECT_STREQ("abc", buf);
    EXPECT_EQ(0u, TnStreamRead(f.get(), 8, sizeof buf, buf, nullptr, 0)); // at the end

    // SetLength returns the new length, both when it grows the file and when it cuts it to
    // nothing.
    EXPECT_EQ(4096u, TnStreamSetLength(f.get(), 4096));
    EXPECT_EQ(4096u, read_file(path).size());
    EXPECT_EQ(0u, TnStreamSetLength(f.get(), 0));
    EXPECT_EQ(0u, read_file(path).size());
}

TEST(QuernFile, OpenModes)
{
    temp_dir dir;
    const std::string path = dir.file("kept");
    ASSERT_TRUE(write_file(path, "kept text"));

    // A how of 0 opens only an existing file, while PAL_CREATE_ALWAYS insists on making a new one.
    EXPECT_EQ(nullptr, open_file(dir.file("missing"), rdwr, 0600, 0));  // no create: not made
    EXPECT_EQ(nullptr, open_file(path, rdwr, 0600, PAL_CREATE_ALWAYS)); // exists already
    EXPECT_EQ(nullptr, open_file(dir.file("suid"), rdwr, 04755));       // beyond 0777
    EXPECT_EQ(nullptr, open_file(dir.file("bad"), 3));                  // no such access
    // Neither an unknown creation value nor a nonzero last argument opens anything.
    EXPECT_EQ(nullptr, TnStreamOpen(("file:" + dir.file("x")).c_str(), rdwr, 0600, 0x100, 0));
    EXPECT_EQ(nullptr, TnStreamOpen(("file:" + dir.file("x")).c_str(), rdwr, 0600, create, 1));

    owned existing{open_file(path, rdwr, 0600, 0)};
    ASSERT_TRUE(existing);
    char buf[16] = {};
    // All 9 bytes of "kept text" come back, showing that opening without create kept the contents.
    EXPECT_EQ(9u, TnStreamRead(existing.get(), 0, sizeof buf, buf, nullptr, 0));

    owned read_only{open_file(path, PAL_ACCESS_RDONLY, 0, 0)};
    ASSERT_TRUE(read_only);
    // A handle opened read-only writes nothing.
    EXPECT_EQ(0u, TnStreamWrite(read_only.get(), 0, 1, "z", nullptr));
    // Files take no destination, so a write naming one writes nothing.
    EXPECT_EQ(0u, TnStreamWrite(existing.get(), 0, 1, "z", "udp:127.0.0.1:9")); // no destination
    // Neither refused write touched the file.
    EXPECT_EQ("kept text", read_file(path));
}

// Each of these must open nothing: a near miss never reaches some other endpoint.
TEST(QuernUri, MalformedUrisOpenNothing)
{
    // One character longer than the longest pipe name accepted.
    const std::string long_name(quern_pipe_name_max + 1, 'p');
    const std::string bad[] = {
        "",
        "file:",
        "files:x",
        "FILE:x",
        "pipe:",
        "pipe.srv:",
        "pipe:a/b",
        "pipe.srv:../up",
        "pipe:a b",
        "pipe:" + long_name,
        "udp:127.0.0.1",
        "udp:127.0.0.1:",
        "udp:127.0.0.1:65536",
        "udp:127.0.0.1:8000x",
        "udp:127.0.0.1:8000/",
        "udp:127.0.0.1:+80",
        "udp:127.0.0.1:-1",
        "udp:127.0.0.1: 80",
        "udp:127.0.0.1:080",
        "udp:127.0.0.1:99999999999999999999",
        "udp:256.0.0.1:80",
        "udp:1.2.3:80",
        "udp:1.2.3.4.5:80",
        "udp:01.2.3.4:80",
        "udp:1..2.3:80",
        "udp:localhost:80",
        "udp::80",
        "udp:[::1]:80",
        "udp.srv:127.0.0.1:0 ",
        "tcp.srv: 127.0.0.1:0",
        "tcp.srv:127.0.0.1:80:81",
        "tcp.srv:4294967297.0.0.1:0",
        "pipe.srv:name\n",
        "bogus:1",
    };
    for (const std::string &uri : bad) {
        SCOPED_TRACE("uri \"" + uri + "\"");
        PAL_HANDLE h = open_stream(uri);
        EXPECT_EQ(nullptr, h);
        // Closes whatever an unexpected success opened, so one bad case leaves nothing open for
        // the next.
        TnObjectClose(h);
    }
    EXPECT_EQ(nullptr, TnStreamOpen(nullptr, rdwr, 0, create, 0));
    EXPECT_EQ(nullptr, TnStreamOpen("udp.srv:127.0.0.1:0", rdwr, 0600, create, 0)); // share
}

TEST(QuernUri, WellFormedUrisOpenTheirKind)
{
    struct row {
        const char *uri;
        PAL_IDX type;
    };
    // Port 0 lets the system pick a free port, and 65535 is the highest valid one (65536 is
    // refused above). A pipe name may mix letters, digits, dash, underscore and dot.
    const row rows[] = {
        {"pipe.srv:A-z_0.9", pal_type_pipesrv},   {"udp.srv:0.0.0.0:0", pal_type_udpsrv},
        {"udp:127.0.0.1:9", pal_type_udp},        {"udp:127.0.0.1:65535", pal_type_udp},
        {"tcp.srv:127.0.0.1:0", pal_type_tcpsrv},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.uri);
        owned h{open_stream(r.uri)};
        ASSERT_TRUE(h);
        EXPECT_EQ(r.type, h->type);
    }
}

TEST(QuernPipe, ServerAndClientTalkBothWays)
{
    owned srv{open_stream("pipe.srv:talk")};
    ASSERT_TRUE(srv);
    // A second server on a name already served is refused, and a client to a name nobody serves
    // gets nothing.
    EXPECT_EQ(nullptr, open_stream("pipe.srv:talk")); // the name is taken
    EXPECT_EQ(nullptr, open_stream("pipe:nobody-serves-this"));

    // Written before any client: kept for the first one that connects.
    EXPECT_EQ(5u, write_text(srv.get(), "early"));
    owned cli{open_stream("pipe:talk")};
    ASSERT_TRUE(cli);
    EXPECT_EQ(PAL_IDX(pal_type_pipecli), cli->type);
    // Accepting gives a new connection handle; the server handle itself stays a listener.
    owned conn{TnStreamWaitForClient(srv.get())};
    ASSERT_TRUE(conn);
    EXPECT_EQ(PAL_IDX(pal_type_pipe), conn->type);
    EXPECT_EQ("early", read_bytes(cli.get(), 5));

    EXPECT_EQ(5u, write_text(cli.get(), "hello"));
    EXPECT_EQ("hello", read_bytes(conn.get(), 5));
    EXPECT_EQ(3u, write_text(conn.get(), "ack"));
    EXPECT_EQ("ack", read_bytes(cli.get(), 3));

    char buf[8];
    // Reading the server handle gives 0 at once rather than waiting.
    EXPECT_EQ(0u, TnStreamRead(srv.get(), 0, sizeof buf, buf, nullptr, 0)); // servers hold no data
    cli.reset();
    // After the client is closed, a read on the connection returns 0, which marks the end.
    EXPECT_EQ(0u, TnStreamRead(conn.get(), 0, sizeof buf, buf, nullptr, 0)); // the end
    // Writing to a peer that has gone fails; it does not end the process.
    EXPECT_EQ(0u, write_text(conn.get(), std::string(1 << 20, 'x')));
}

TEST(QuernUdp, ServerSeesTheSenderAndAnswersIt)
{
    owned srv{open_stream("udp.srv:127.0.0.1:0")};
    ASSERT_TRUE(srv);
    // endpoint() asks the socket for the port the system picked, so the client reaches this
    // server.
    owned cli{open_stream(endpoint("udp:", srv.get()))};
    ASSERT_TRUE(cli);

    ASSERT_EQ(4u, write_text(cli.get(), "ping"));
    char data[32] = {};
    char source[40];
    // Filling with 'Z' means a source left unterminated would show up as trailing letters.
    memset(source, 'Z', sizeof source);
    // Besides the data, the read writes the sender's endpoint into source as a "udp:" URI.
    ASSERT_EQ(4u, TnStreamRead(srv.get(), 0, sizeof data, data, source, sizeof source));
    EXPECT_STREQ("ping", data);
    EXPECT_EQ(endpoint("udp:", cli.get()), std::string(source));

    // Passing source as the destination answers the very client that sent.
    EXPECT_EQ(4u, write_text(srv.get(), "pong", source));
    EXPECT_EQ("pong", read_bytes(cli.get(), 4));

    // A source buffer too small for the address still gets a terminated prefix of it.
    ASSERT_EQ(4u, write_text(cli.get(), "ping"));
    char small[8];
    ASSERT_EQ(4u, TnStreamRead(srv.get(), 0, sizeof data, data, small, sizeof small));
    // 8 bytes hold 7 characters of the address plus the terminator.
    EXPECT_EQ(std::string(source).substr(0, 7), std::string(small));

    EXPECT_EQ(0u, write_text(srv.get(), "x"));                     // where to?
    EXPECT_EQ(0u, write_text(srv.get(), "x", "udp:127.0.0.1:0x")); // not an endpoint
    EXPECT_EQ(0u, write_text(cli.get(), "x", source));             // a client has its peer
}

TEST(QuernTcp, ListenerGivesConnections)
{
    owned srv{open_stream("tcp.srv:127.0.0.1:0")};
    ASSERT_TRUE(srv);
    // A nonzero port shows that binding to port 0 got a real one.
    ASSERT_NE(0u, port_of(srv.get()));
    owned cli{open_stream(endpoint("tcp:", srv.get()))};
    ASSERT_TRUE(cli);
    owned conn{TnStreamWaitForClient(srv.get())};
    ASSERT_TRUE(conn);
    EXPECT_EQ(PAL_IDX(pal_type_tcp), conn->type);
    EXPECT_EQ(PAL_IDX(pal_type_tcp), cli->type);

    // Far more than the 256 bytes read_bytes takes per read, so the data must arrive across many
    // reads.
    const std::string big(100000, 'q');
    EXPECT_EQ(big.size(), write_text(cli.get(), big));
    EXPECT_EQ(big, read_bytes(conn.get(), big.size()));
    EXPECT_EQ(nullptr, TnStreamWaitForClient(conn.get())); // not a server
    cli.reset();
    char buf[8];
    // With the client gone, the connection reads 0.
    EXPECT_EQ(0u, TnStreamRead(conn.get(), 0, sizeof buf, buf, nullptr, 0));
}

} // namespace
