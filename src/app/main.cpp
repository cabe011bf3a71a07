#include "app/program.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

int main(int argc, char **argv)
{
    // As started: the window system's library may take its own options out
    // of argv, and a start anew must be given the same.
    const std::vector<std::string> started(argv, argv + argc);

    bool startAgain = false;
    const int status = veltrano::runProgram(argc, argv, startAgain);

    // Everything of the program's own is closed and destroyed by now, the
    // sound output's thread included. The end skips the libraries' static
    // teardown: nothing of it is needed, and a library whose background thread
    // races its own teardown would turn a clean close into a crash report.
    std::fflush(stdout);
    std::fflush(stderr);
    if (startAgain) {
        // The same process, so that a service manager keeps it as its own.
        std::vector<char *> again;
        again.reserve(started.size() + 1);
        for (const std::string &argument : started)
            again.push_back(const_cast<char *>(argument.c_str()));
        again.push_back(nullptr);
        ::execv("/proc/self/exe", again.data());
        std::perror("veltrano: cannot start anew");
        std::quick_exit(1);
    }
#if defined(__SANITIZE_ADDRESS__)
    __lsan_do_leak_check();
#endif
    std::quick_exit(status);
}
