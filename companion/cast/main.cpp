#include "companion/cast/CastCommands.h"

#include <iostream>

int main(int argc, char* argv[]) {
    std::ios::sync_with_stdio(false);
    TCastIo io{std::cin, std::cout, std::cerr};
    const int status = RunCast(std::vector<std::string>(argv + 1, argv + argc), io);
    std::cout.flush();
    return std::cout ? status : ceBadInput;
}
