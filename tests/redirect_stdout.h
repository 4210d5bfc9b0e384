// Sends standard output to a file from here on. Death tests match standard error only, so a
// death statement that must be checked for what it prints on standard output calls this first
// and the test reads the file afterwards.
#pragma once

#include <fcntl.h>
#include <unistd.h>
#include <cstdio>
#include <string>

namespace korvax::test_support {

inline void redirect_stdout_to(const std::string& path) {
    std::fflush(stdout);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
}

}  // namespace korvax::test_support
