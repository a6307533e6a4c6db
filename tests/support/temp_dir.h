// A fresh temporary directory for one test, removed with everything in it afterwards.
#pragma once

#include <string>

namespace testsupport
{

struct temp_dir {
    std::string path;
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;
    std::string file(const std::string &name) const
    {
        return path + "/" + name;
    }
};

std::string read_file(const std::string &path);
bool write_file(const std::string &path, const std::string &data);

} // namespace testsupport
