// Replaces itself with "./fork", which goes on under the same process id.
#include <unistd.h>

namespace
{

// Relative to the working directory: the command path is not searched.
constexpr const char *target = "./fork";

} // namespace

int main()
{
    char *argv[] = {const_cast<char *>(target), nullptr};
    execv(target, argv);
    return 0; // the exec failed; that is not this test's finding
}
