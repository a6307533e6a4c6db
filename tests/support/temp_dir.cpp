/*
 * Creates a uniquely named directory under $TMPDIR, or /tmp when that is unset or empty, and
 * deletes its whole tree when the object is destroyed. If creation fails, path stays empty and
 * nothing is removed. read_file and write_file move whole files in binary mode.
 */
#include "temp_dir.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <ftw.h>
#include <sstream>
#include <unistd.h>

namespace testsupport
{

namespace
{

// Errors from remove are ignored and 0 is returned, so one entry that cannot be removed does not
// stop the walk.
int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    remove(path);
    return 0;
}

} // namespace

temp_dir::temp_dir()
{
    const char *base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tessarin-test-XXXXXX";
    if (mkdtemp(tmpl.data()))
        path = tmpl;
}

temp_dir::~temp_dir()
{
    // FTW_DEPTH visits a directory's contents before the directory, so each directory is empty
    // when it is removed; FTW_PHYS removes symbolic links rather than following them.
    if (!path.empty())
        nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool write_file(const std::string &path, const std::string &data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
    return bool(out);
}

} // namespace testsupport
