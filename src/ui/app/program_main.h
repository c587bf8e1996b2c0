#pragma once

// The program from its first line: the command line (--help and --version need no display),
// the run-time options, then the application and its window.
int ProgramMain(int& argc, char** argv);
