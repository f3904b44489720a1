/*
 * Starts the CLI program as a child process with its three standard streams on pipes, feeds it the
 * input, and gathers both outputs until they close or the deadline passes. One poll loop serves
 * both output pipes, so a child that fills one while the other is quiet does not stall. The same
 * loop watches the collected stderr for the text that triggers SIGINT. The child is reaped after
 * the loop, on normal end and time-out alike.
 */
#include "run_process.h"

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <optional>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace prismora::cli::testing {
namespace {

struct Pipe {
    int fd[2] = {-1, -1};
    Pipe() {
        // Close-on-exec leaves the child only its dup2 copies; if it inherited the write end of
        // its own stdin, it would never see end of file there.
        if (::pipe2(fd, O_CLOEXEC) != 0) fd[0] = fd[1] = -1;
    }
    ~Pipe() {
        for (int f : fd)
            if (f >= 0) ::close(f);
    }
    void closeEnd(int i) {
        if (fd[i] >= 0) ::close(fd[i]);
        fd[i] = -1;
    }
};

std::vector<std::string> buildEnvironment(const RunOptions& options) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const auto eq = entry.find('=');
        if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    env.erase("PRISMORA_SIMULATE");
    env.erase("PRISMORA_SIM_TIME_SCALE");
    // Applied after the two erases, so a caller can still set those variables for one run.
    for (const auto& [key, value] : options.env) {
        if (value) env[key] = *value;
        else env.erase(key);
    }
    std::vector<std::string> result;
    for (const auto& [key, value] : env) result.push_back(key + "=" + value);
    return result;
}

}  // namespace

RunResult runPrismora(const std::vector<std::string>& args, const RunOptions& options) {
    RunResult result;
    Pipe in, out, err;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in.fd[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out.fd[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err.fd[1], STDERR_FILENO);
    if (!options.workDir.empty())
        posix_spawn_file_actions_addchdir_np(&actions, options.workDir.c_str());

    std::vector<std::string> argv = {PRISMORA_CLI_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> argvPtr;
    // Pointers are taken only once argv is complete, since growing the vector could move the
    // strings; argv and env must outlive the spawn call.
    for (std::string& a : argv) argvPtr.push_back(a.data());
    argvPtr.push_back(nullptr);
    std::vector<std::string> env = buildEnvironment(options);
    std::vector<char*> envPtr;
    for (std::string& e : env) envPtr.push_back(e.data());
    envPtr.push_back(nullptr);

    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, PRISMORA_CLI_PATH, &actions, nullptr, argvPtr.data(),
                                    envPtr.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself instead of setting errno.
    if (spawned != 0) {
        result.err = std::string("cannot start ") + PRISMORA_CLI_PATH + ": " + std::strerror(spawned);
        return result;
    }
    // While the parent held the write ends of out and err, read would never report end of file and
    // the loop would run to the deadline.
    in.closeEnd(0);
    out.closeEnd(1);
    err.closeEnd(1);
    if (!options.input.empty()) {
        const ssize_t ignored = ::write(in.fd[1], options.input.data(), options.input.size());
        (void)ignored;
    }
    in.closeEnd(1);

    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(static_cast<long>(options.timeoutSeconds * 1000));
    pollfd fds[2] = {{out.fd[0], POLLIN, 0}, {err.fd[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    std::optional<std::chrono::steady_clock::time_point> interruptAt;
    bool interruptSent = false;
    while (open > 0) {
        const auto now = std::chrono::steady_clock::now();
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        if (left.count() <= 0) {
            result.timedOut = true;
            ::kill(pid, SIGKILL);
            break;
        }
        if (!options.interruptWhen.empty() && !interruptSent) {
            // Searches everything collected so far, so a text split across two reads is still
            // found.
            if (!interruptAt && result.err.find(options.interruptWhen) != std::string::npos)
                interruptAt = now + std::chrono::milliseconds(options.interruptDelayMs);
            if (interruptAt && now >= *interruptAt) {
                ::kill(pid, SIGINT);
                interruptSent = true;
            } else if (interruptAt) {
                // The cast drops fractions: 10.4 ms becomes 10, plus 1 gives 11, so poll wakes
                // after the moment rather than just before it.
                left = std::min(left, std::chrono::duration_cast<std::chrono::milliseconds>(
                                          *interruptAt - now) + std::chrono::milliseconds(1));
            }
        }
        const int ready = ::poll(fds, 2, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            // A hang-up counts as readable because the read then returns leftover data or the 0
            // that ends the stream.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buffer[65536];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                // poll skips negative descriptors; this is a copy, so the Pipe destructor still
                // closes the real one.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    return result;
}

std::string describe(const RunResult& r) {
    std::string text = "exit code " + std::to_string(r.exitCode) + (r.timedOut ? " (timed out)" : "");
    text += "\n--- stderr ---\n" + r.err;
    text += "\n--- stdout (first 2000 characters) ---\n" + r.out.substr(0, 2000);
    return text;
}

}  // namespace prismora::cli::testing
