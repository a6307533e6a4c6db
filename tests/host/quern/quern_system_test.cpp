// libquern's waiting, semaphores, time, delays, random bits, memory, printing and control
// record, and the names it exports.
#include "build_tools.h"
#include "program_runner.h"
#include "quern_test_util.h"
#include "temp_dir.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <pthread.h>
#include <set>
#include <sys/mman.h>
#include <sys/time.h>
#include <thread>

using namespace quern_test;
using testsupport::temp_dir;

namespace
{

PAL_HANDLE open_stream(const std::string &uri)
{
    return TnStreamOpen(uri.c_str(), PAL_ACCESS_RDWR, 0, PAL_CREATE_TRY, 0);
}

constexpr PAL_NUM short_wait = 20000; // long enough to see nothing is ready, in microseconds
constexpr PAL_NUM long_wait = 10000000;

TEST(QuernWait, ReportsWhichHandleIsReady)
{
    owned srv{open_stream("tcp.srv:127.0.0.1:0")};
    ASSERT_TRUE(srv);
    PAL_HANDLE set[3] = {srv.get(), nullptr, nullptr};
    EXPECT_EQ(nullptr, TnObjectsWaitAny(1, set, short_wait));

    owned cli{open_stream(endpoint("tcp:", srv.get()))};
    ASSERT_TRUE(cli);
    EXPECT_EQ(srv.get(), TnObjectsWaitAny(1, set, long_wait)); // a client waits
    owned conn{TnStreamWaitForClient(srv.get())};
    ASSERT_TRUE(conn);
    set[2] = conn.get(); // set[1] stays null and is passed over
    EXPECT_EQ(nullptr, TnObjectsWaitAny(3, set, short_wait));

    ASSERT_EQ(2u, write_text(cli.get(), "hi"));
    EXPECT_EQ(conn.get(), TnObjectsWaitAny(3, set, long_wait)); // data
    EXPECT_EQ("hi", read_bytes(conn.get(), 2));
    cli.reset();
    EXPECT_EQ(conn.get(), TnObjectsWaitAny(3, set, long_wait)); // the end
    char buf[4];
    EXPECT_EQ(0u, TnStreamRead(conn.get(), 0, sizeof buf, buf, nullptr, 0));

    PAL_HANDLE nothing[2] = {nullptr, nullptr};
    EXPECT_EQ(nullptr, TnObjectsWaitAny(2, nothing, NO_TIMEOUT)); // at once: nothing to wait on
    EXPECT_EQ(nullptr, TnObjectsWaitAny(0, set, NO_TIMEOUT));
}

TEST(QuernSemaphore, WaitTakesAndReleaseGivesBack)
{
    owned sem{TnSemaphoreCreate(0, 1)};
    ASSERT_TRUE(sem);
    EXPECT_EQ(PAL_IDX(pal_type_semaphore), sem->type);
    PAL_HANDLE h = sem.get();
    EXPECT_EQ(h, TnObjectsWaitAny(1, &h, 0)); // free when made; the wait takes it
    EXPECT_EQ(nullptr, TnObjectsWaitAny(1, &h, short_wait));
    TnSemaphoreRelease(h, 1);
    EXPECT_EQ(h, TnObjectsWaitAny(1, &h, 0));

    owned held{TnSemaphoreCreate(1, 1)};
    ASSERT_TRUE(held);
    PAL_HANDLE g = held.get();
    EXPECT_EQ(nullptr, TnObjectsWaitAny(1, &g, 0));

    EXPECT_EQ(nullptr, TnSemaphoreCreate(2, 1));
    EXPECT_EQ(nullptr, TnSemaphoreCreate(0, 0));
}

void on_signal(int) {}

TEST(QuernDelay, FullDelayAndOneCutShortBySignal)
{
    EXPECT_EQ(2000u, TnThreadDelayExecution(2000));
    EXPECT_EQ(0u, TnThreadDelayExecution(0));

    struct sigaction sa {
    }, old{};
    sa.sa_handler = on_signal; // no SA_RESTART: the signal must cut the delay short
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(0, sigaction(SIGUSR1, &sa, &old));
    constexpr PAL_NUM asked = 60000000;
    std::atomic<bool> done{false};
    PAL_NUM delayed = asked;
    std::thread sleeper([&] {
        delayed = TnThreadDelayExecution(asked);
        done = true;
    });
    // Signal until the delay notices, in case one lands before the delay began.
    double end = now_s() + 20;
    while (!done && now_s() < end) {
        pthread_kill(sleeper.native_handle(), SIGUSR1);
        usleep(10000);
    }
    sleeper.join();
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_LT(delayed, asked);
}

TEST(QuernSystem, TimeRandomBitsAndMemory)
{
    timeval tv{};
    gettimeofday(&tv, nullptr);
    PAL_NUM mine = PAL_NUM(tv.tv_sec) * 1000000 + PAL_NUM(tv.tv_usec);
    PAL_NUM theirs = TnSystemTimeQuery();
    EXPECT_LT(theirs > mine ? theirs - mine : mine - theirs, 5000000u);

    unsigned char a[64] = {}, b[64] = {};
    EXPECT_EQ(64u, TnRandomBitsRead(a, sizeof a));
    EXPECT_EQ(64u, TnRandomBitsRead(b, sizeof b));
    EXPECT_NE(0, memcmp(a, b, sizeof a));
    EXPECT_EQ(0u, TnRandomBitsRead(nullptr, 8));

    auto *p = static_cast<char *>(TnVirtualMemoryAlloc(nullptr, 4096, 0, 3));
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(p) % 4096);
    memset(p, 0x5a, 4096);
    // A given address is taken only where nothing is mapped: p's page stays as it is.
    EXPECT_EQ(nullptr, TnVirtualMemoryAlloc(p, 4096, 0, 3));
    EXPECT_EQ(0x5a, p[4095]);
    EXPECT_EQ(nullptr, TnVirtualMemoryAlloc(p + 1, 4096, 0, 3));
    EXPECT_EQ(nullptr, TnVirtualMemoryAlloc(nullptr, 0, 0, 3));
    EXPECT_EQ(nullptr, TnVirtualMemoryAlloc(nullptr, 4096, 0, 8));
    EXPECT_EQ(nullptr, TnVirtualMemoryAlloc(nullptr, 4096, 1, 3));
    TnVirtualMemoryFree(p, 4096);
    EXPECT_EQ(-1, msync(p, 4096, MS_ASYNC)); // unmapped
}

TEST(QuernSystem, ControlRecordAndPrinting)
{
    PAL_CONTROL *c = pal_control_addr();
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(PAL_NUM(getpid()), c->process_id);
    EXPECT_EQ(nullptr, c->parent_process); // nobody created this process through libquern
    EXPECT_EQ(PAL_NUM(sysconf(_SC_PAGESIZE)), c->pagesize);
    ASSERT_NE(nullptr, c->executable);
    EXPECT_EQ(0, strncmp(c->executable, "file:/", 6)) << c->executable;
    EXPECT_NE(nullptr, strstr(c->executable, "quern_system_test")) << c->executable;
    ASSERT_NE(nullptr, c->first_thread);
    EXPECT_EQ(PAL_IDX(pal_type_thread), c->first_thread->type);
    ASSERT_NE(nullptr, c->debug_stream);
    EXPECT_EQ(PAL_IDX(pal_type_dev), c->debug_stream->type);
    EXPECT_GE(c->cpu_info.cpu_num, 1u);
    EXPECT_GT(c->mem_info.mem_total, 0u);
    uintptr_t main_code = reinterpret_cast<uintptr_t>(&now_s);
    EXPECT_GE(main_code, reinterpret_cast<uintptr_t>(c->executable_range.start));
    EXPECT_LT(main_code, reinterpret_cast<uintptr_t>(c->executable_range.end));

    temp_dir dir;
    std::string long_text(3000, 'w');
    {
        stdout_to_file capture(dir.file("out"));
        EXPECT_EQ(9, pal_printf("%d %s\n", -42, "word"));
        EXPECT_EQ(3001, pal_printf("%s\n", long_text.c_str()));
    }
    EXPECT_EQ("-42 word\n" + long_text + "\n", testsupport::read_file(dir.file("out")));
}

// The host id a program on libquern gets, started under a preload that ends it on any host-name
// lookup; machine_id replaces /etc/machine-id when given, host_name the host name.
std::string host_id_of_run(const temp_dir &dir, const std::string &machine_id,
                           const std::string &host_name = "")
{
    using namespace testsupport;
    std::string settings = "LD_PRELOAD=" + build_path("tests/libhostid_probe.so");
    if (!machine_id.empty())
        settings += " HOSTID_PROBE_MACHINE_ID=" + machine_id;
    std::string program = build_path("tests/quern_peer");
    run_options opts{.cwd = dir.path, .timeout_s = 30};
    if (host_name.empty()) {
        opts.args = {"sh", "-c", "exec env " + settings + " \"$0\" hostid", program};
    } else { // a host name of its own in a namespace of its own
        opts.args = {"-r",
                     "-u",
                     "sh",
                     "-c",
                     "hostname " + host_name + " && exec env " + settings + " \"$0\" hostid",
                     program};
    }
    run_result r = run_program(host_name.empty() ? "/usr/bin/env" : "/usr/bin/unshare", opts);
    EXPECT_TRUE(r.exited && r.status == 0) << describe(r);
    EXPECT_EQ("", r.err);
    EXPECT_TRUE(r.out.size() > 1 && r.out != "0\n") << r.out;
    return r.out;
}

// Starting a program asks no name server: the host id comes from the machine id, else from
// the host name.
TEST(QuernSystem, HostIdNeedsNoNameLookup)
{
    temp_dir dir;
    ASSERT_TRUE(testsupport::write_file(dir.file("id-a"), "0123456789abcdef0123456789abcdef\n"));
    ASSERT_TRUE(testsupport::write_file(dir.file("id-b"), "fedcba9876543210fedcba9876543210\n"));
    ASSERT_TRUE(testsupport::write_file(dir.file("empty"), ""));
    host_id_of_run(dir, ""); // this machine's own
    std::string a = host_id_of_run(dir, dir.file("id-a"));
    EXPECT_EQ(a, host_id_of_run(dir, dir.file("id-a")));
    EXPECT_NE(a, host_id_of_run(dir, dir.file("id-b")));
    std::string by_name = host_id_of_run(dir, dir.file("missing"));
    EXPECT_NE(a, by_name);
    EXPECT_EQ(by_name, host_id_of_run(dir, dir.file("empty")));
    // Under another host name, without a machine id, the id changes with the name.
    if (testsupport::run_program("/usr/bin/unshare", {.args = {"-r", "-u", "true"}}).status == 0) {
        EXPECT_NE(by_name, host_id_of_run(dir, dir.file("missing"), "quern-elsewhere"));
    }
}

// libquern exports exactly the platform layer's operations, each under the version PAL.
TEST(QuernLibrary, ExportsItsOperationsUnderVersionPal)
{
    auto r =
        testsupport::run_tool(testsupport::build_tool::nm,
                              {"-D", "--defined-only", testsupport::build_path("lib/libquern.so")});
    ASSERT_TRUE(r.exited && r.status == 0) << testsupport::describe(r);
    std::set<std::string> names;
    for (const auto &line : testsupport::lines_of(r.out)) {
        std::string name = line.substr(line.rfind(' ') + 1);
        if (name != "PAL")
            names.insert(name);
    }
    const std::set<std::string> expected = {
        "TnBestow@@PAL",
        "TnObjectClose@@PAL",
        "TnObjectsWaitAny@@PAL",
        "TnProcessCreate@@PAL",
        "TnProcessExit@@PAL",
        "TnRandomBitsRead@@PAL",
        "TnReceiveHandle@@PAL",
        "TnSemaphoreCreate@@PAL",
        "TnSemaphoreRelease@@PAL",
        "TnStreamFlush@@PAL",
        "TnStreamOpen@@PAL",
        "TnStreamRead@@PAL",
        "TnStreamSetLength@@PAL",
        "TnStreamWaitForClient@@PAL",
        "TnStreamWrite@@PAL",
        "TnSystemTimeQuery@@PAL",
        "TnThreadDelayExecution@@PAL",
        "TnVirtualMemoryAlloc@@PAL",
        "TnVirtualMemoryFree@@PAL",
        "pal_control_addr@@PAL",
        "pal_printf@@PAL",
    };
    EXPECT_EQ(expected, names);
}

} // namespace
