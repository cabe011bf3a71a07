#include "app/program.h"

int main(int argc, char **argv)
{
    return veltrano::runProgram(argc, argv);
}
