#pragma once

namespace veltrano
{

// Loads the window, shows it and serves its events until the program ends.
// Returns the exit status: 0 after the window was closed (or the program
// was asked to end by SIGTERM or SIGINT), 1 after a failure that ended the
// program. `startAgain` is set where the program is to start anew in its own
// process (SIGHUP, with a settings file it can use): everything of it is
// closed by then.
int runProgram(int &argc, char **argv, bool &startAgain);

} // namespace veltrano
