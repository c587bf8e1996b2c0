#include "support/virtual_display.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

VirtualDisplay::VirtualDisplay(const std::string& screen, int dpi) {
    int fds[2];
    if (pipe(fds) != 0) {
        return;
    }
    // Everything the child needs is made before fork.
    std::vector<std::string> arguments = {"Xvfb",    "-displayfd", std::to_string(fds[1]),
                                          "-screen", "0",          screen};
    if (dpi > 0) {
        arguments.insert(arguments.end(), {"-dpi", std::to_string(dpi)});
    }
    // -noreset: without it the server resets when its last client leaves, and a program
    // started right then (the next one of a test) cannot connect.
    arguments.insert(arguments.end(), {"-nolisten", "tcp", "-noreset"});
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        close(fds[0]);
        const int devNull = open("/dev/null", O_WRONLY);
        dup2(devNull, STDOUT_FILENO);
        dup2(devNull, STDERR_FILENO);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(fds[1]);
    // The number ends with a newline; Xvfb dies when the pipe closes before it.
    std::string number;
    char c = 0;
    while (read(fds[0], &c, 1) == 1 && c != '\n') {
        number += c;
    }
    close(fds[0]);
    if (!number.empty()) {
        name_ = ":" + number;
    }
}

VirtualDisplay::~VirtualDisplay() {
    Stop(SIGTERM);
}

void VirtualDisplay::Kill() {
    Stop(SIGKILL);
}

void VirtualDisplay::Stop(int signalNumber) {
    if (pid_ > 0) {
        kill(pid_, signalNumber);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
}
