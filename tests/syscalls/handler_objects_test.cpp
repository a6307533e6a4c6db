// The delivered objects as the library OS links them: the names each exports, the names it
// needs from the library OS and the platform layer, its private random-state section, and the
// platform error texts it carries.
#include "build_tools.h"
#include "pal_errstring.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace
{

// Turns a module name into its compiled object in the build tree, so "entropy" becomes the build
// path of "obj/entropy.o". Every test below reaches the objects only through this.
std::string object_path(const std::string &name)
{
    return testsupport::build_path("obj/" + name + ".o");
}

// What the tool printed on standard output, or nothing when it failed.
std::string output_of(testsupport::build_tool tool, std::vector<std::string> args,
                      const std::string &object)
{
    // The object goes last, after the options, so nm, readelf and objdump each take it as their
    // file operand.
    args.push_back(object);
    testsupport::run_result r = testsupport::run_tool(tool, args);
    // A failed run is only a nonfatal expectation, so the caller still gets r.out and the test
    // carries on with the next check.
    EXPECT_TRUE(r.exited && r.status == 0) << testsupport::describe(r);
    return r.out;
}

// The lines of the text that contain `part`, each with its newline.
std::string lines_with(const std::string &text, const std::string &part)
{
    // This is a substring match, not a word match, so callers that want a whole name put a leading
    // space in `part`, as with " pal_errstring".
    std::string found;
    for (const std::string &line : testsupport::lines_of(text))
        if (line.find(part) != std::string::npos)
            found += line + '\n';
    return found;
}

// Symbol names from nm with the given options ({"-g", "--defined-only"}, {"-u"}).
std::set<std::string> symbols(const std::string &object, std::vector<std::string> options)
{
    // With just-symbols, nm prints one bare name per line, so each nonempty line is a whole
    // symbol. The set drops duplicates and sorts the names, which lets the export check compare
    // two sets directly.
    options.push_back("--format=just-symbols");
    std::istringstream lines(output_of(testsupport::build_tool::nm, options, object));
    std::set<std::string> names;
    for (std::string line; std::getline(lines, line);)
        if (!line.empty())
            names.insert(line);
    return names;
}

// What a module may take from outside: the library OS's services and variables, the platform
// layer's calls, and what the compiler and the sanitizer build add.
bool may_need(const std::string &name)
{
    // These are the exact names a module may leave undefined. Any other undefined name fails
    // ExportExactlyTheirEntryPointsUnmangled.
    static const std::set<std::string> outside = {"current_tcb",          "current_thread",
                                                  "get_fd_handle",        "detach_fd_handle",
                                                  "set_new_fd_handle",    "set_new_fd_handle_by_fd",
                                                  "close_handle",         "put_handle",
                                                  "path_lookupat",        "path_startat",
                                                  "permission",           "put_dentry",
                                                  "convert_pal_errno",    "get_pid_port",
                                                  "put_ipc_port",         "ipc_pid_nop_send",
                                                  "ipc_pid_sendrpc_send", "get_rpc_msg",
                                                  "__handle_signal",      "memcpy",
                                                  "sys_stack_size",       "lock_enabled",
                                                  "TnSystemTimeQuery",    "TnThreadDelayExecution",
                                                  "TnRandomBitsRead",     "TnSemaphoreCreate",
                                                  "TnSemaphoreRelease",   "TnObjectsWaitAny",
                                                  "_GLOBAL_OFFSET_TABLE_"};
    // rfind(prefix, 0) can only match at position 0, so this is a prefix test. Sanitizer hooks
    // vary in name, so they are accepted by prefix instead of being listed.
    for (const char *prefix : {"__asan_", "__ubsan_", "__sanitizer_"})
        if (name.rfind(prefix, 0) == 0)
            return true;
    return outside.count(name) > 0;
}

// `name` serves both as the trace label and as the object's file stem. `exports` is the complete
// set of global defined names the object must have, with nothing missing and nothing extra.
struct module {
    const char *name;
    std::set<std::string> exports;
};

// All the tests below walk this array, so a module added here is checked for exports, error texts
// and the absence of a migratable section.
const module modules[] = {
    {"entropy", {"init_randgen", "getrand", "shim_getrand"}},
    {"vectorio", {"shim_do_readv", "shim_do_writev"}},
    {"fdcopy", {"shim_do_dup", "shim_do_dup2", "shim_do_dup3"}},
    {"fileinfo", {"shim_do_stat", "shim_do_lstat", "shim_do_fstat", "shim_do_readlink"}},
    {"permquery", {"shim_do_access", "shim_do_faccessat"}},
    {"clockcalls", {"shim_do_gettimeofday", "shim_do_time", "shim_do_clock_gettime"}},
    {"napcalls", {"shim_do_pause", "shim_do_nanosleep"}},
    {"quotacalls", {"shim_do_getrlimit", "shim_do_setrlimit"}},
    {"sysident", {"shim_do_uname"}},
    {"rpcprobe", {"shim_do_benchmark_rpc", "shim_do_send_rpc", "shim_do_recv_rpc"}},
};

TEST(HandlerObjects, ExportExactlyTheirEntryPointsUnmangled)
{
    for (const module &m : modules) {
        SCOPED_TRACE(m.name);
        // Comparing whole sets catches a missing entry point as well as any extra global name,
        // such as a helper that was not made static or a name in mangled form.
        EXPECT_EQ(m.exports, symbols(object_path(m.name), {"-g", "--defined-only"}));
        // Each undefined name of the object must pass may_need. Failures are labelled with the
        // offending name and, through SCOPED_TRACE, the module.
        for (const std::string &needed : symbols(object_path(m.name), {"-u"}))
            EXPECT_TRUE(may_need(needed)) << needed;
    }
}

TEST(HandlerObjects, EachCarriesThePlatformErrorTexts)
{
    const char *const texts[] = {"Success",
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
                                 "Resource address not exist"};
    // Both assertions stop the test before the loop if the list or the bound has drifted, so
    // texts[i] for i below PAL_ERROR_BOUND stays inside the array.
    ASSERT_EQ(26u, sizeof texts / sizeof texts[0]);
    ASSERT_EQ(26, PAL_ERROR_BOUND);
    for (int i = 0; i < PAL_ERROR_BOUND; i++)
        EXPECT_STREQ(texts[i], pal_errstring[i]) << "number " << i;

    for (const module &m : modules) {
        SCOPED_TRACE(m.name);
        // A local table of 26 pointers under its plain name...
        std::string table = lines_with(
            output_of(testsupport::build_tool::nm, {"-S"}, object_path(m.name)), " pal_errstring");
        // nm -S prints the size before the type letter. Hex d0 is 208 bytes, which is 26 pointers
        // of 8 bytes. The lowercase d marks local data, so each object keeps its own copy.
        EXPECT_NE(std::string::npos, table.find(" 00000000000000d0 d pal_errstring")) << table;
        // ...and every text in the object.
        std::ifstream in(object_path(m.name), std::ios::binary);
        // Reads the whole object file as raw bytes. Each text is searched with its terminating
        // zero, so it must appear as a complete C string and not just as the start of a longer
        // one.
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        for (const char *text : texts)
            EXPECT_NE(std::string::npos, bytes.find(std::string(text) + '\0')) << text;
    }
}

// The random state alone fills a writable 8-byte section of its own; no other module has one.
TEST(HandlerObjects, RandomStateHasItsOwnSection)
{
    std::string sections =
        lines_with(output_of(testsupport::build_tool::readelf, {"-SW"}, object_path("entropy")),
                   " .migratable ");
    // readelf -SW prints each section on one unwrapped line. Cutting the line at ".migratable"
    // drops the leading index column, so the fields read in the order name, type, address, offset,
    // size, entsize, flags and so on.
    std::istringstream fields(sections.substr(sections.find(".migratable")));
    std::string name, type, address, offset, size, entsize, flags, link, info, align;
    fields >> name >> type >> address >> offset >> size >> entsize >> flags >> link >> info >>
        align;
    EXPECT_EQ("PROGBITS", type) << sections;
    // readelf prints the size as zero-padded hex, so "000008" means 8 bytes. The flags WA mean
    // writable and allocated.
    EXPECT_EQ("000008", size);
    EXPECT_EQ("WA", flags);
    EXPECT_EQ("8", align);

    std::string in_section =
        lines_with(output_of(testsupport::build_tool::objdump, {"-t"}, object_path("entropy")),
                   " O .migratable");
    // In objdump -t output, objects placed in the section show " O .migratable". Exactly one such
    // line means randval, local and 8 bytes long, is the only object there.
    EXPECT_EQ(1u, testsupport::lines_of(in_section).size()) << in_section;
    EXPECT_NE(std::string::npos, in_section.find(" l     O .migratable\t0000000000000008 randval"))
        << in_section;

    for (const module &other : modules) {
        if (std::string(other.name) == "entropy")
            continue;
        // For every module other than entropy, the section list must not mention migratable at
        // all.
        EXPECT_EQ("", lines_with(output_of(testsupport::build_tool::readelf, {"-SW"},
                                           object_path(other.name)),
                                 "migratable"))
            << other.name;
    }
}

} // namespace
