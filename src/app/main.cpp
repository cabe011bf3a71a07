#include "app/program.h"
#include "app/stopsignals.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace
{

// Where the running program's file is: started from its own path, not
// /proc/self/exe, the process keeps its name (ps -C veltrano, pgrep). Where
// the file was replaced meanwhile (a package upgraded), the version that
// runs is started again, through /proc/self/exe.
std::string ownPath()
{
    std::array<char, 4096> path{};
    const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
    std::string found(path.data(), length > 0 ? std::size_t(length) : 0);
    const std::string deleted = " (deleted)";
    if (found.empty() || found.front() != '/' ||
        (found.size() > deleted.size() && found.ends_with(deleted)))
        return "/proc/self/exe";
    return found;
}

// Nothing this run opened goes over to the next but the standard three: a
// library's descriptor made without close-on-exec (a sound server's
// connection, a decoder's) would otherwise stay open, one more each reload.
void markEveryDescriptorCloseOnExec()
{
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0)
        return;
    // A kernel before 5.11: each by its entry in /proc/self/fd.
    DIR *folder = ::opendir("/proc/self/fd");
    if (!folder)
        return;
    const int own = ::dirfd(folder);
    while (const dirent *entry = ::readdir(folder)) {
        const int fd = std::atoi(entry->d_name);
        if (fd > 2 && fd != own)
            ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
    }
    ::closedir(folder);
}

} // namespace

int main(int argc, char **argv)
{
    // Before any thread is made: a signal that comes while the program
    // starts (or starts anew) waits for the window to take it.
    veltrano::holdStopSignals();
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
        markEveryDescriptorCloseOnExec();
        ::execv(ownPath().c_str(), again.data());
        std::perror("veltrano: cannot start anew");
        std::quick_exit(1);
    }
#if defined(__SANITIZE_ADDRESS__)
    __lsan_do_leak_check();
#endif
    std::quick_exit(status);
}
