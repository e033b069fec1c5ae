// The process runner behind process.h: posix_spawn with the child's standard
// input and output on pipes, both served by one poll loop so that neither side
// blocks on a full pipe; SIGPIPE is ignored while a closed reader is written to.
#include "host/output/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// POSIX leaves the declaration to the program (glibc makes it only under _GNU_SOURCE).
extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace korvel::sim {

namespace {

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

namespace {

// Starts argv with its standard input and output (and standard error, merged) on pipes; the parent's ends
// are left in to_child and from_child. False with result.error when it cannot start.
bool spawn(const std::vector<std::string>& argv, bool merge_stderr, pid_t& pid, int& to_child, int& from_child,
           ProcessResult& result) {
    int in_pipe[2] = {-1, -1};
    int out_pipe[2] = {-1, -1};
    if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) {
        result.error = std::string("pipe: ") + std::strerror(errno);
        close_fd(in_pipe[0]);
        close_fd(in_pipe[1]);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    if (merge_stderr) posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDERR_FILENO);

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    const int spawn_error = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close_fd(in_pipe[0]);
    close_fd(out_pipe[1]);
    to_child = in_pipe[1];
    from_child = out_pipe[0];
    if (spawn_error != 0) {
        result.error = argv[0] + ": cannot run: " + std::strerror(spawn_error);
        close_fd(to_child);
        close_fd(from_child);
        return false;
    }
    return true;
}

// Feeds the input and drains the output together, so neither side blocks; closes both ends.
void exchange(int& to_child, int& from_child, const std::string& input, std::string& output) {
    // A closed reader must not kill us with SIGPIPE.
    struct sigaction ignore {};
    struct sigaction previous {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, &previous);
    size_t written = 0;
    if (input.empty()) close_fd(to_child);
    char buffer[8192];
    while (to_child >= 0 || from_child >= 0) {
        pollfd fds[2];
        int count = 0;
        int out_index = -1;
        int in_index = -1;
        if (from_child >= 0) {
            out_index = count;
            fds[count++] = {from_child, POLLIN, 0};
        }
        if (to_child >= 0) {
            in_index = count;
            fds[count++] = {to_child, POLLOUT, 0};
        }
        if (::poll(fds, count, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (out_index >= 0 && fds[out_index].revents != 0) {
            const ssize_t n = ::read(from_child, buffer, sizeof buffer);
            if (n > 0) {
                output.append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close_fd(from_child);
            }
        }
        if (in_index >= 0 && fds[in_index].revents != 0) {
            const ssize_t n = ::write(to_child, input.data() + written, input.size() - written);
            if (n > 0) written += static_cast<size_t>(n);
            if ((n < 0 && errno != EINTR && errno != EAGAIN) || written == input.size()) close_fd(to_child);
        }
    }
    close_fd(to_child);
    close_fd(from_child);
    ::sigaction(SIGPIPE, &previous, nullptr);
}

// Waits for the child's end: its exit status, or 128 + the signal that killed it.
void wait_for(pid_t pid, const std::string& program, ProcessResult& result) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            result.error = std::string("waitpid: ") + std::strerror(errno);
            return;
        }
    }
    if (WIFEXITED(status)) {
        result.exit_status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.exit_status = 128 + WTERMSIG(status);
        result.error = program + ": killed by signal " + std::to_string(WTERMSIG(status));
    }
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const std::string& input, bool merge_stderr) {
    ProcessResult result;
    if (argv.empty()) {
        result.error = "no program to run";
        return result;
    }
    pid_t pid = -1;
    int to_child = -1, from_child = -1;
    if (!spawn(argv, merge_stderr, pid, to_child, from_child, result)) return result;
    result.started = true;
    exchange(to_child, from_child, input, result.output);
    wait_for(pid, argv[0], result);
    return result;
}

}  // namespace korvel::sim
