#pragma once
// Reading answers from the administrator: lines typed on a terminal, a
// password without echo, or everything a script pipes in.
#include <cstddef>
#include <optional>
#include <string>

#include "internal/platform/errors.hpp"

namespace orvane::ctl {

// Whether standard input is a terminal (prompts make sense).
bool StdinIsTerminal();

// One line from standard input without its line end; nullopt at end of
// input (or a read error) before any line end.
std::optional<std::string> ReadLine();

// The same with the terminal's echo off; echo comes back afterwards, also
// when SIGINT, SIGTERM or SIGHUP ends the program meanwhile.
std::optional<std::string> ReadSecretLine();

// All of standard input up to its end; an error past limit bytes.
Result<std::string> ReadAllStdin(size_t limit);

// text without one final "\n" or "\r\n".
std::string WithoutLineEnd(std::string text);

}  // namespace orvane::ctl
