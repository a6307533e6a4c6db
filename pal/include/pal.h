/* The platform layer's interface: handle records, the per-process control record and every
 * operation that the platform-layer programs and the handler modules call. Usable from C and
 * C++, hosted or freestanding: it needs only the compiler's own headers. */
#ifndef PAL_H
#define PAL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#define PAL_NORETURN [[noreturn]]
#else
#include <stdbool.h>
#define PAL_NORETURN _Noreturn
#endif

typedef uint64_t PAL_NUM;
typedef uint32_t PAL_FLG;
typedef uint32_t PAL_IDX;
typedef bool PAL_BOL;
typedef const char *PAL_STR;
typedef const void *PAL_PTR;
typedef void *PAL_BUF;

typedef struct {
    PAL_PTR start, end;
} PAL_PTR_RANGE;

/* Every handle starts with its type code; the platform's own fields follow it. */
typedef struct pal_handle {
    PAL_IDX type;
} * PAL_HANDLE;

enum {
    pal_type_none = 0,
    pal_type_file = 1,
    pal_type_pipe = 2, /* a connection accepted by a pipe server */
    pal_type_pipesrv = 3,
    pal_type_pipecli = 4, /* a connection opened with "pipe:" */
    pal_type_pipeprv = 5,
    pal_type_dev = 6,
    pal_type_dir = 7,
    pal_type_tcp = 8,
    pal_type_tcpsrv = 9,
    pal_type_udp = 10,
    pal_type_udpsrv = 11,
    pal_type_process = 12,
    pal_type_mcast = 13,
    pal_type_thread = 14,
    pal_type_semaphore = 15,
    pal_type_event = 16,
    pal_type_gipc = 17,
    PAL_HANDLE_TYPE_BOUND = 18,
};

/* TnStreamOpen's access, create and options words. */
#define PAL_ACCESS_RDONLY 0
#define PAL_ACCESS_WRONLY 1
#define PAL_ACCESS_RDWR 2
#define PAL_CREATE_TRY 0x40    /* create a missing file */
#define PAL_CREATE_ALWAYS 0x80 /* create, failing if the file exists */
#define PAL_SHARE_MASK 0777    /* share: the permission bits of a created file */

/* TnVirtualMemoryAlloc's protection word. */
#define PAL_PROT_READ 1
#define PAL_PROT_WRITE 2
#define PAL_PROT_EXEC 4

/* TnObjectsWaitAny's time-out for no limit. */
#define NO_TIMEOUT ((PAL_NUM)-1)

typedef struct {
    PAL_NUM cpu_num;
    PAL_STR cpu_vendor;
    PAL_STR cpu_brand;
} PAL_CPU_INFO;

typedef struct {
    PAL_NUM mem_total;
} PAL_MEM_INFO;

typedef struct {
    PAL_NUM process_id;
    PAL_NUM host_id;
    PAL_HANDLE manifest_handle;
    PAL_STR executable;
    PAL_HANDLE parent_process; /* the channel to the process that created this one, or null */
    PAL_HANDLE first_thread;
    PAL_HANDLE debug_stream;
    PAL_HANDLE broadcast_stream;
    PAL_PTR_RANGE user_address;
    PAL_PTR_RANGE executable_range;
    PAL_NUM pagesize;
    PAL_NUM alloc_align;
    PAL_CPU_INFO cpu_info;
    PAL_MEM_INFO mem_info;
} PAL_CONTROL;

/* Streams. URIs: "file:PATH"; "pipe.srv:NAME" and "pipe:NAME" (NAME: 1 to 64 of A-Z a-z 0-9
 * _ - ., private to a process and the processes it creates); "udp.srv:", "udp:", "tcp.srv:" and
 * "tcp:" followed by an IPv4 literal, ':' and a decimal port. Anything else opens nothing.
 * share is the permission word of a created file and 0 for every other kind. */
PAL_HANDLE TnStreamOpen(PAL_STR uri, PAL_FLG access, PAL_FLG share, PAL_FLG create,
                        PAL_FLG options);
/* Bytes read, 0 at the end or on failure. offset counts for files only. A read on a
 * "udp.srv:" handle leaves the sender's "udp:a.b.c.d:port" in source (cut to fit size). */
PAL_NUM TnStreamRead(PAL_HANDLE handle, PAL_NUM offset, PAL_NUM count, PAL_BUF buffer,
                     PAL_BUF source, PAL_NUM size);
/* Bytes written, 0 on failure. destination is a "udp:" URI for a "udp.srv:" handle and null
 * for every other kind. Bytes written to a pipe server wait for its next client. */
PAL_NUM TnStreamWrite(PAL_HANDLE handle, PAL_NUM offset, PAL_NUM count, PAL_PTR buffer,
                      PAL_STR destination);
/* Files only: the length set, or all ones on failure. */
PAL_NUM TnStreamSetLength(PAL_HANDLE handle, PAL_NUM length);
PAL_BOL TnStreamFlush(PAL_HANDLE handle);
/* The next connection of a "pipe.srv:" or "tcp.srv:" server (waiting for one), or null. */
PAL_HANDLE TnStreamWaitForClient(PAL_HANDLE server);
/* Closing a process handle closes the channel only; the child runs on. */
void TnObjectClose(PAL_HANDLE handle);
/* A ready handle, or null on time-out (microseconds), when a signal cuts the wait short, or when
 * no handle can be waited on; null entries are passed over. Ready handles take turns: the scan
 * starts after the place of the set this thread was given last, or after that handle when the set
 * holds it elsewhere. A ready semaphore is taken by the wait. */
PAL_HANDLE TnObjectsWaitAny(PAL_NUM count, PAL_HANDLE *handles, PAL_NUM timeout);

/* Starts the program named by a "file:" URI with args (null-ended) as its argv and a channel
 * to this process, which is the child's parent_process. flags must be 0. */
PAL_HANDLE TnProcessCreate(PAL_STR uri, PAL_FLG flags, PAL_STR *args);
PAL_NORETURN void TnProcessExit(PAL_NUM code);
/* Passes an open handle (not a process or thread) to the process at the channel's other end;
 * the receiver's copy outlives the sender's. Handles arrive in the order they were passed. */
PAL_BOL TnBestow(PAL_HANDLE process, PAL_HANDLE handle);
/* The next handle passed over the channel, waiting for it; null once the sender has gone. */
PAL_HANDLE TnReceiveHandle(PAL_HANDLE process);

/* type 0; protection from PAL_PROT_*. A given address is used only if nothing is there. */
PAL_BUF TnVirtualMemoryAlloc(PAL_BUF address, PAL_NUM size, PAL_FLG type, PAL_FLG protection);
void TnVirtualMemoryFree(PAL_BUF address, PAL_NUM size);

/* Microseconds since the Unix epoch, all ones on failure. */
PAL_NUM TnSystemTimeQuery(void);
/* The microseconds delayed: fewer than asked when a signal cuts the delay short. */
PAL_NUM TnThreadDelayExecution(PAL_NUM microseconds);
/* The bytes placed; fewer than asked is failure. */
PAL_NUM TnRandomBitsRead(PAL_BUF buffer, PAL_NUM size);

/* A semaphore for up to max holders (at most 2^32 - 1), initial of them taken at once: (0, 1)
 * is a free lock. It is taken by TnObjectsWaitAny and given back by TnSemaphoreRelease, which
 * never frees more places than max. Taking a free place and giving it back make no system
 * call; it may be passed to another process with TnBestow. */
PAL_HANDLE TnSemaphoreCreate(PAL_NUM initial, PAL_NUM max);
void TnSemaphoreRelease(PAL_HANDLE handle, PAL_NUM count);

/* Formats as the C library does and writes the text to standard output in one piece. */
int pal_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
PAL_CONTROL *pal_control_addr(void);

#ifdef __cplusplus
}
#endif

#endif
