/*
 * Runs the host on the arguments after the program name, and turns any exception that escapes into
 * one printable error line and a failed exit status.
 */
#include <unistd.h>

#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "hostkit/host.h"
#include "runner.h"

int main(int argc, char** argv) {
  try {
    const std::vector<std::string> args(argv + 1, argv + argc);
    // The last argument tells the runner whether standard error is a terminal.
    return qw::runQwhost(args, QW_DEFAULT_PLUGIN, std::cout, std::cerr, isatty(STDERR_FILENO) == 1);
  } catch (const std::exception& e) {
    std::cerr << "qwhost: " << hk::PrintableText(e.what()) << "\n";
  } catch (...) {
    std::cerr << "qwhost: unexpected failure\n";
  }
  // Reached only after an exception was caught, since the try block always returns.
  return qw::EXIT_FAILED;
}
