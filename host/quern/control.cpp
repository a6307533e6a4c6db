// Start-up: the per-process control record, the channel to a parent, the pipe name space, and
// entering a program that runs on the platform layer alone.
#include "quern.h"
#include "quern_env.h"

#include <cpuid.h>
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <time.h>
#include <unistd.h>

extern "C" {
// enter.S: moves the stack pointer below the current frame, copies `words` there as the new
// initial stack and jumps to `entry` with `continuation` in rdx.
[[noreturn]] void quern_enter_program(const uint64_t *words, size_t count, void (*entry)(),
                                      void (*continuation)());
// enter.S: where a program's entry routine returns main's result to.
void quern_main_returned();
}

namespace
{

PAL_CONTROL control;
char executable_uri[4096 + 8];
char cpu_vendor[13];
char cpu_brand[49];
char instance[33];

// What the main program's own image tells about it.
struct main_image {
    uintptr_t low = UINTPTR_MAX, high = 0; // loaded range
    bool links_libc = false;
    void (*init)() = nullptr;
    void (**init_array)() = nullptr;
    size_t init_count = 0;
};

// The loader relocates some dynamic entries in place and leaves others as link-time addresses;
// a link-time address always lies below the load base of a position-independent image.
uintptr_t dyn_address(uintptr_t base, ElfW(Addr) value)
{
    return value < base ? base + value : value;
}

int read_main_image(dl_phdr_info *info, size_t, void *data)
{
    auto *img = static_cast<main_image *>(data);
    const ElfW(Dyn) *dyn = nullptr;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr) &ph = info->dlpi_phdr[i];
        if (ph.p_type == PT_LOAD) {
            uintptr_t start = info->dlpi_addr + ph.p_vaddr;
            if (start < img->low)
                img->low = start;
            if (start + ph.p_memsz > img->high)
                img->high = start + ph.p_memsz;
        } else if (ph.p_type == PT_DYNAMIC) {
            dyn = reinterpret_cast<const ElfW(Dyn) *>(info->dlpi_addr + ph.p_vaddr);
        }
    }
    uintptr_t base = info->dlpi_addr;
    const char *strtab = nullptr;
    size_t init_bytes = 0;
    for (const ElfW(Dyn) *d = dyn; d && d->d_tag != DT_NULL; ++d) {
        if (d->d_tag == DT_STRTAB)
            strtab = reinterpret_cast<const char *>(dyn_address(base, d->d_un.d_ptr));
        else if (d->d_tag == DT_INIT)
            img->init = reinterpret_cast<void (*)()>(dyn_address(base, d->d_un.d_ptr));
        else if (d->d_tag == DT_INIT_ARRAY)
            img->init_array = reinterpret_cast<void (**)()>(dyn_address(base, d->d_un.d_ptr));
        else if (d->d_tag == DT_INIT_ARRAYSZ)
            init_bytes = d->d_un.d_val;
    }
    img->init_count = init_bytes / sizeof(void *);
    for (const ElfW(Dyn) *d = dyn; d && strtab && d->d_tag != DT_NULL; ++d)
        if (d->d_tag == DT_NEEDED && strncmp(strtab + d->d_un.d_val, "libc.so", 7) == 0)
            img->links_libc = true;
    return 1; // the main program comes first; nothing after it matters here
}

void fill_cpu_info()
{
    unsigned a, b, c, d;
    if (__get_cpuid(0, &a, &b, &c, &d)) {
        memcpy(cpu_vendor, &b, 4);
        memcpy(cpu_vendor + 4, &d, 4);
        memcpy(cpu_vendor + 8, &c, 4);
    }
    for (unsigned leaf = 0; leaf < 3; ++leaf)
        if (__get_cpuid(0x80000002 + leaf, &a, &b, &c, &d)) {
            unsigned regs[4] = {a, b, c, d};
            memcpy(cpu_brand + 16 * leaf, regs, 16);
        }
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    control.cpu_info = {PAL_NUM(cpus > 0 ? cpus : 1), cpu_vendor, cpu_brand};
}

// FNV-1a: a stable 64-bit digest of a short text.
PAL_NUM digest(const char *text, size_t n)
{
    uint64_t h = 0xcbf29ce484222325;
    for (size_t i = 0; i < n; ++i)
        h = (h ^ static_cast<unsigned char>(text[i])) * 0x100000001b3;
    return h;
}

// The host's identity from what the machine keeps itself, never from a name lookup: starting a
// program must not wait for a name server. The machine id, else the host name.
PAL_NUM local_host_id()
{
    char text[256];
    size_t n = 0;
    int fd;
    do
        fd = open("/etc/machine-id", O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
        ssize_t r;
        do
            r = read(fd, text, sizeof text);
        while (r < 0 && errno == EINTR);
        n = r > 0 ? size_t(r) : 0;
        close(fd);
    }
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == ' '))
        --n;
    if (n == 0 && gethostname(text, sizeof text) == 0)
        n = strnlen(text, sizeof text);
    return digest(text, n);
}

void fill_control(const main_image &img)
{
    control.process_id = PAL_NUM(getpid());
    control.host_id = local_host_id();
    long page = sysconf(_SC_PAGESIZE);
    control.pagesize = PAL_NUM(page > 0 ? page : 4096);
    control.alloc_align = control.pagesize;
    // The lowest page the kernel normally maps up to the top of the 47-bit user space.
    control.user_address = {reinterpret_cast<PAL_PTR>(uintptr_t(0x10000)),
                            reinterpret_cast<PAL_PTR>(uintptr_t(0x7ffffffff000))};
    control.executable_range = {reinterpret_cast<PAL_PTR>(img.low),
                                reinterpret_cast<PAL_PTR>(img.high)};
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n > 0) {
        path[n] = '\0';
        snprintf(executable_uri, sizeof executable_uri, "file:%s", path);
        control.executable = executable_uri;
    }
    fill_cpu_info();
    struct sysinfo si;
    if (sysinfo(&si) == 0)
        control.mem_info.mem_total = PAL_NUM(si.totalram) * si.mem_unit;
    PAL_HANDLE thread = quern_new_handle(pal_type_thread, -1);
    if (thread)
        quern_of(thread)->pid = gettid();
    control.first_thread = thread;
    // Standard error itself, not a copy: a copy would take a descriptor number the program
    // may expect to be free.
    control.debug_stream = quern_new_handle(pal_type_dev, STDERR_FILENO);
}

bool valid_instance(const char *s)
{
    size_t n = 0;
    for (; s[n]; ++n) {
        char c = s[n];
        bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-';
        if (!ok || n + 1 >= sizeof instance)
            return false;
    }
    return n > 0;
}

// A process started by hand begins a new name space; its children share it.
void join_instance()
{
    const char *given = getenv(QUERN_INSTANCE_VAR);
    if (given && valid_instance(given)) {
        strcpy(instance, given);
        return;
    }
    uint64_t salt = 0;
    if (getrandom(&salt, sizeof salt, 0) != sizeof salt)
        salt = uint64_t(time(nullptr));
    snprintf(instance, sizeof instance, "%x-%016llx", unsigned(getpid()),
             static_cast<unsigned long long>(salt));
}

// The channel descriptor must be a sequenced-packet socket, as TnProcessCreate made it.
PAL_HANDLE adopt_parent_channel()
{
    const char *given = getenv(QUERN_PARENT_VAR);
    if (!given || !*given)
        return nullptr;
    char *end;
    errno = 0;
    long fd = strtol(given, &end, 10);
    if (errno || *end || fd < 0 || fd > INT32_MAX)
        return nullptr;
    int type = 0;
    socklen_t len = sizeof type;
    struct stat st;
    if (fstat(int(fd), &st) != 0 || !S_ISSOCK(st.st_mode) ||
        getsockopt(int(fd), SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_SEQPACKET)
        return nullptr;
    fcntl(int(fd), F_SETFD, FD_CLOEXEC); // the program's own children get channels of their own
    return quern_new_handle(pal_type_process, int(fd));
}

// argc, the argument pointers, a null, the environment pointers, a null, then the auxiliary
// vector as the kernel gave it, ending with its AT_NULL pair.
uint64_t *initial_stack(int argc, char **argv, char **env, const ElfW(auxv_t) * auxv, size_t *count)
{
    size_t envc = 0, auxc = 0;
    while (env[envc])
        ++envc;
    while (auxv[auxc].a_type != AT_NULL)
        ++auxc;
    size_t n = 1 + size_t(argc) + 1 + envc + 1 + 2 * (auxc + 1);
    auto *words = static_cast<uint64_t *>(malloc(n * sizeof(uint64_t)));
    if (!words)
        return nullptr;
    size_t k = 0;
    words[k++] = uint64_t(argc);
    for (int i = 0; i <= argc; ++i)
        words[k++] = reinterpret_cast<uint64_t>(argv[i]);
    for (size_t i = 0; i <= envc; ++i)
        words[k++] = reinterpret_cast<uint64_t>(env[i]);
    for (size_t i = 0; i <= auxc; ++i) {
        words[k++] = auxv[i].a_type;
        words[k++] = auxv[i].a_un.a_val;
    }
    *count = k;
    return words;
}

// A program without a C library has nothing to call its main: enter it here, as the process
// start would, with our continuation in place of the loader's finaliser.
[[noreturn]] void enter_program(const main_image &img, int argc, char **argv,
                                const ElfW(auxv_t) * auxv)
{
    if (img.init)
        img.init();
    for (size_t i = 0; i < img.init_count; ++i)
        if (img.init_array[i] && img.init_array[i] != reinterpret_cast<void (*)()>(-1))
            img.init_array[i]();
    size_t count = 0;
    uint64_t *words = initial_stack(argc, argv, environ, auxv, &count);
    auto entry = reinterpret_cast<void (*)()>(getauxval(AT_ENTRY));
    if (!words || !entry) {
        static const char msg[] = "libquern: cannot enter the program\n";
        ssize_t ignored = write(STDERR_FILENO, msg, sizeof msg - 1);
        (void)ignored;
        _exit(127);
    }
    quern_enter_program(words, count, entry, quern_main_returned);
}

__attribute__((constructor)) void quern_start(int argc, char **argv, char **envp)
{
    // The auxiliary vector follows the environment's null; find it before the environment
    // loses our variables below.
    char **e = envp;
    while (e && *e)
        ++e;
    const auto *auxv = e ? reinterpret_cast<const ElfW(auxv_t) *>(e + 1) : nullptr;

    main_image img;
    dl_iterate_phdr(read_main_image, &img);
    fill_control(img);
    join_instance();
    control.parent_process = adopt_parent_channel();
    unsetenv(QUERN_PARENT_VAR);
    unsetenv(QUERN_INSTANCE_VAR);

    if (!img.links_libc && argv && auxv)
        enter_program(img, argc, argv, auxv);
}

} // namespace

const char *quern_instance()
{
    return instance;
}

extern "C" PAL_CONTROL *pal_control_addr(void)
{
    return &control;
}
