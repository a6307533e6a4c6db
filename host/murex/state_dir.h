// Where libmurex keeps what it records: a path named by an environment variable, or else a
// place in the caller's own directory under /var/tmp.
#pragma once

#include <cstddef>

namespace murex
{

// Fills `out` with the value of the environment variable `env_name` when it is set and not
// empty; otherwise with /var/tmp/murex-<euid> (made owner-only if missing), followed by "/" and
// `leaf` when `leaf` is not null. Returns false with errno set when the path does not fit or
// the default directory cannot be made or is not a real directory of the caller's that only
// the caller can write.
bool state_path(const char *env_name, const char *leaf, char *out, size_t size);

// Whether a path of `n` characters (snprintf's result) fitted into `size` bytes; false with
// errno ENAMETOOLONG when it did not.
bool path_fits(int n, size_t size);

} // namespace murex
