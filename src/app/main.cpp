#include "app/program.h"

#include <cstdio>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

int main(int argc, char **argv)
{
    const int status = veltrano::runProgram(argc, argv);

    // Everything of the program's own is closed and destroyed by now, the
    // sound output's thread included. The end skips the libraries' static
    // teardown: nothing of it is needed, and a library whose background thread
    // races its own teardown would turn a clean close into a crash report.
    std::fflush(stdout);
    std::fflush(stderr);
#if defined(__SANITIZE_ADDRESS__)
    __lsan_do_leak_check();
#endif
    std::quick_exit(status);
}
