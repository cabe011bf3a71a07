#pragma once

namespace veltrano
{

// Loads the window, shows it and serves its events until the program ends.
// Returns the exit status: 0 after the window was closed, 1 after a failure
// that ended the program.
int runProgram(int &argc, char **argv);

} // namespace veltrano
