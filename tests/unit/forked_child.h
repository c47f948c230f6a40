// A child process that a test forks (spawn), with up to four descriptors
// of the channels to it.  wait() takes its exit status; when the parent's
// side fails early, the destructor ends the child, then closes the channels.
#pragma once
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

struct ForkedChild {
    pid_t pid = -1;
    int fd[4] = {-1, -1, -1, -1};

    ForkedChild() = default;
    ForkedChild(const ForkedChild &) = delete;
    ForkedChild &operator=(const ForkedChild &) = delete;

    // Forks; the child runs body() and exits with what it returns.  False
    // when there is no child.
    template <class Body> bool spawn(Body body) {
        pid = fork();
        if (pid == 0) _exit(body());
        return pid > 0;
    }
    // The child's exit code, 128 + the signal that ended it, or -1.
    int wait() {
        int st = 0;
        if (waitpid(pid, &st, 0) != pid) return -1;
        pid = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    ~ForkedChild() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        for (int d : fd)
            if (d >= 0) close(d);
    }
};
