// readv and writev: data moves between the application's buffers and the object behind a
// descriptor, one buffer after the other, through the object's file system.
#include "linux_abi.h"
#include "pal.h"
#include "pal_errstring.h"
#include "shim.h"

namespace
{

// One call moves at most this much, as Linux does, so that the total always fits the int
// result instead of turning negative.
constexpr int64_t max_transfer = 0x7ffff000;

// Whether the first count lengths add up to more than a signed 64-bit count can hold; such a
// vector is refused before anything moves, as Linux refuses it.
bool too_long(const linux_iovec *vec, int count)
{
    uint64_t sum = 0;
    for (int i = 0; i < count; i++) {
        if (vec[i].iov_len > uint64_t(INT64_MAX) - sum)
            return true;
        sum += vec[i].iov_len;
    }
    return false;
}

// One function for both directions, so that readv and writev cannot drift apart: they differ
// only in the access bit the handle needs and the operation called.
template <typename Op>
long transfer(int fd, const linux_iovec *vec, int count, uint32_t access_bit, Op tn_handle_ops::*op)
{
    if (!vec)
        return -linux_EINVAL;
    if (!fd_in_table(fd))
        return -linux_EBADF;
    tn_handle *hdl = get_fd_handle(uint16_t(fd), nullptr, nullptr);
    if (!hdl)
        return -linux_EBADF;

    int result;
    const tn_handle_ops *ops = hdl->fs ? hdl->fs->hops : nullptr;
    if (!(hdl->acc_mode & access_bit) || !ops || !(ops->*op)) {
        result = -linux_EACCES;
    } else if (too_long(vec, count)) {
        result = -linux_EINVAL;
    } else {
        int64_t total = 0;
        int failed = 0;
        for (int i = 0; i < count && total < max_transfer; i++) {
            uint64_t room = uint64_t(max_transfer - total);
            uint64_t len = vec[i].iov_len < room ? vec[i].iov_len : room;
            // An empty element never reaches the object, as on Linux: on a datagram socket a
            // write of nothing would still send a message.
            if (len == 0)
                continue;
            int moved = (ops->*op)(hdl, vec[i].iov_base, len);
            if (moved < 0) {
                failed = moved; // bytes already moved are reported and the error dropped
                break;
            }
            total += moved;
            // The object had no more for now: a further transfer would wait for data that the
            // caller may never send, take bytes that do not follow these, or leave a gap.
            if (uint64_t(moved) < len)
                break;
        }
        result = total || !failed ? int(total) : failed;
    }
    put_handle(hdl);
    return result;
}

} // namespace

extern "C" long shim_do_readv(int fd, const linux_iovec *vec, int count)
{
    return transfer(fd, vec, count, TN_MAY_READ, &tn_handle_ops::read);
}

extern "C" long shim_do_writev(int fd, const linux_iovec *vec, int count)
{
    return transfer(fd, vec, count, TN_MAY_WRITE, &tn_handle_ops::write);
}
