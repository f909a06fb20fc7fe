#include "cli/run.hpp"

#include <csignal>
#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    // Writing to a closed pipe must give an error, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args(argv, argv + argc);
    return tavelark::cli::run(args, std::cout, std::cerr);
}
