#include "companion/cast/CastCommands.h"

#include <QCoreApplication>

#include <iostream>

#include <unistd.h>

int main(int argc, char* argv[]) {
    std::ios::sync_with_stdio(false);
    // The network commands' tethering threads run event loops, which need an application object.
    QCoreApplication application(argc, argv);
    TCastIo io{std::cin, std::cout, std::cerr, ::isatty(STDERR_FILENO) == 1};
    const int status = RunCast(std::vector<std::string>(argv + 1, argv + argc), io);
    std::cout.flush();
    return std::cout ? status : ceBadInput;
}
