/* Runs one test command and, when SELKA_TEST_METER names a file, appends one JSON line
 * to it: the command, its wall time and the CPU time (user, system) of the command and
 * every descendant it waited for. `make test` sums these lines per CTest label at its
 * end. Without SELKA_TEST_METER it only runs the command, so a test run by hand through
 * CTest behaves as before.
 *
 * The command's outcome passes through unchanged: the same exit code, or the same
 * signal raised again on this process, so CTest's skip codes and its failure reports
 * read exactly as without the meter. CTest stops a test that outlives its limit by
 * killing the whole process tree, the command included. */

#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static volatile pid_t child_pid = 0;

/* An interrupt meant for the test reaches the command. */
static void pass_on(int sig) {
    if (child_pid > 0) kill(child_pid, sig);
}

static double seconds_of(struct timeval tv) {
    return (double)tv.tv_sec + (double)tv.tv_usec / 1e6;
}

static double monotonic_seconds(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

/* Appends `text` as a JSON string body to `out` (at most `room` bytes, always ended). */
static size_t put_json_string(char* out, size_t at, size_t room, const char* text) {
    for (const unsigned char* p = (const unsigned char*)text; *p != 0 && at + 8 < room; ++p) {
        if (*p == '"' || *p == '\\') {
            out[at++] = '\\';
            out[at++] = (char)*p;
        } else if (*p < 0x20) {
            at += (size_t)snprintf(out + at, room - at, "\\u%04x", *p);
        } else {
            out[at++] = (char)*p;
        }
    }
    out[at] = 0;
    return at;
}

static void record(const char* path, char** command, double wall, int status) {
    struct rusage used;
    if (getrusage(RUSAGE_CHILDREN, &used) != 0) return;
    static char line[16384];
    size_t at = (size_t)snprintf(line, sizeof line, "{\"wall\":%.3f,\"user\":%.3f,\"system\":%.3f,\"status\":%d,\"command\":[",
                                 wall, seconds_of(used.ru_utime), seconds_of(used.ru_stime), status);
    for (char** arg = command; *arg != NULL && at + 16 < sizeof line; ++arg) {
        if (arg != command) line[at++] = ',';
        line[at++] = '"';
        at = put_json_string(line, at, sizeof line - 8, *arg);
        line[at++] = '"';
    }
    at += (size_t)snprintf(line + at, sizeof line - at, "]}\n");
    /* One write on an O_APPEND descriptor: tests running side by side never interleave. */
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    ssize_t written = write(fd, line, at);
    (void)written;
    close(fd);
}

int main(int argc, char** argv) {
    if (argc < 2) {
        fputs("usage: test_meter COMMAND [ARG...]\n", stderr);
        return 2;
    }
    const char* meter = getenv("SELKA_TEST_METER");
    if (meter == NULL || meter[0] == 0) {
        execvp(argv[1], argv + 1);
        perror(argv[1]);
        return 127;
    }

    struct sigaction forward;
    memset(&forward, 0, sizeof forward);
    forward.sa_handler = pass_on;
    sigemptyset(&forward.sa_mask);
    sigaction(SIGINT, &forward, NULL);
    sigaction(SIGTERM, &forward, NULL);
    sigaction(SIGHUP, &forward, NULL);

    double started = monotonic_seconds();
    pid_t pid = fork();
    if (pid < 0) {
        perror("fork");
        return 127;
    }
    if (pid == 0) {
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        signal(SIGHUP, SIG_DFL);
        execvp(argv[1], argv + 1);
        perror(argv[1]);
        _exit(127);
    }
    child_pid = pid;

    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return 127;
    }
    record(meter, argv + 1, monotonic_seconds() - started, status);

    if (WIFEXITED(status)) return WEXITSTATUS(status);
    int sig = WTERMSIG(status);
    signal(sig, SIG_DFL);
    prctl(PR_SET_DUMPABLE, 0); /* the command already dumped core if it was to */
    raise(sig);
    return 128 + sig;
}
