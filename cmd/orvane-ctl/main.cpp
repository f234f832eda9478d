/*
 * Passes the arguments after the program name to Dispatch, with standard output and error, and
 * returns its result as the exit code; when argc is 0 the list is empty.
 */
#include <iostream>
#include <string>
#include <vector>

#include "cmd/orvane-ctl/commands.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return orvane::ctl::Dispatch(args, {std::cout, std::cerr});
}
