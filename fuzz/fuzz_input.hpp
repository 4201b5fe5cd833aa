#pragma once
// The one input of a fuzz driver: the file named on the command line, or standard input.

#include <string>

namespace mirastel::fuzz {

// Reads the whole input; exits with status 2 when the named file cannot be read.
std::string read_input(int argc, char** argv);

}  // namespace mirastel::fuzz
