// A preload library (LD_PRELOAD) that makes the disk slow for tests and benchmarks, read from the
// environment at every call, so that a process may change it as it goes:
//
//   TRELVANE_SLOW_SYNC_MS    fsync and fdatasync sleep this long before they sync.
//   TRELVANE_SLOW_SYNC_BPS   fsync and fdatasync sleep as long as a disk writing this many bytes a
//                            second takes for what was written to the file since its last sync
//                            (a slow USB stick: the page cache takes the writes at once, the sync
//                            waits for them).
//
//   TRELVANE_MAIN_THREAD_WAITS  a file: every fsync, fdatasync, syncfs and blocking flock made on
//                            the process's main thread is appended to it as a line, the call's name
//                            and the path of its descriptor ("fsync /home/u/.local/share/x"), so
//                            that a test can tell that the main thread never waited for the disk or
//                            a lock.
//
// Without any of them it passes every call on unchanged.

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

constexpr int kTrackedDescriptors = 4096;
std::atomic<std::uint64_t> unsynced[kTrackedDescriptors];

long long environmentValue(const char *name)
{
    const char *value = std::getenv(name);
    return value ? std::atoll(value) : 0;
}

void sleepFor(double seconds)
{
    if (seconds <= 0)
        return;
    timespec left {static_cast<time_t>(seconds), static_cast<long>((seconds - static_cast<time_t>(seconds)) * 1e9)};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) { }
}

void wrote(int fd, ssize_t n)
{
    if (n > 0 && fd >= 0 && fd < kTrackedDescriptors && environmentValue("TRELVANE_SLOW_SYNC_BPS") > 0)
        unsynced[fd] += static_cast<std::uint64_t>(n);
}

void beforeSync(int fd)
{
    const int saved = errno;
    sleepFor(static_cast<double>(environmentValue("TRELVANE_SLOW_SYNC_MS")) / 1000.0);
    if (const long long rate = environmentValue("TRELVANE_SLOW_SYNC_BPS");
        rate > 0 && fd >= 0 && fd < kTrackedDescriptors)
        sleepFor(static_cast<double>(unsynced[fd].exchange(0)) / static_cast<double>(rate));
    errno = saved;
}

template <typename Function> Function next(const char *name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// Appends "<call> <path of fd>" to the record when the caller is the main thread.
void recordOnMainThread(const char *call, int fd)
{
    const char *record = std::getenv("TRELVANE_MAIN_THREAD_WAITS");
    if (!record || !*record || static_cast<pid_t>(::syscall(SYS_gettid)) != ::getpid())
        return;
    const int saved = errno;
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[4096];
    const ssize_t length = ::readlink(link, target, sizeof target - 1);
    target[length > 0 ? length : 0] = '\0';
    char line[4200];
    const int size = std::snprintf(line, sizeof line, "%s %s\n", call, target);
    static const auto realOpen = next<int (*)(const char *, int, ...)>("open");
    static const auto realWrite = next<ssize_t (*)(int, const void *, size_t)>("write");
    static const auto realClose = next<int (*)(int)>("close");
    const int out = realOpen(record, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (out >= 0) {
        if (size > 0)
            realWrite(out, line, std::strlen(line));
        realClose(out);
    }
    errno = saved;
}

} // namespace

extern "C" {

int fsync(int fd)
{
    static const auto real = next<int (*)(int)>("fsync");
    recordOnMainThread("fsync", fd);
    beforeSync(fd);
    return real(fd);
}

int fdatasync(int fd)
{
    static const auto real = next<int (*)(int)>("fdatasync");
    recordOnMainThread("fdatasync", fd);
    beforeSync(fd);
    return real(fd);
}

int syncfs(int fd)
{
    static const auto real = next<int (*)(int)>("syncfs");
    recordOnMainThread("syncfs", fd);
    beforeSync(fd);
    return real(fd);
}

int flock(int fd, int operation)
{
    static const auto real = next<int (*)(int, int)>("flock");
    // Only a lock that may wait: a try (LOCK_NB) or an unlock returns at once.
    if ((operation & LOCK_NB) == 0 && (operation & LOCK_UN) == 0)
        recordOnMainThread("flock", fd);
    return real(fd, operation);
}

ssize_t write(int fd, const void *data, size_t size)
{
    static const auto real = next<ssize_t (*)(int, const void *, size_t)>("write");
    const ssize_t n = real(fd, data, size);
    wrote(fd, n);
    return n;
}

ssize_t pwrite(int fd, const void *data, size_t size, off_t offset)
{
    static const auto real = next<ssize_t (*)(int, const void *, size_t, off_t)>("pwrite");
    const ssize_t n = real(fd, data, size, offset);
    wrote(fd, n);
    return n;
}

ssize_t pwrite64(int fd, const void *data, size_t size, off_t offset)
{
    static const auto real = next<ssize_t (*)(int, const void *, size_t, off_t)>("pwrite64");
    const ssize_t n = real(fd, data, size, offset);
    wrote(fd, n);
    return n;
}

ssize_t writev(int fd, const struct iovec *pieces, int count)
{
    static const auto real = next<ssize_t (*)(int, const struct iovec *, int)>("writev");
    const ssize_t n = real(fd, pieces, count);
    wrote(fd, n);
    return n;
}

int close(int fd)
{
    static const auto real = next<int (*)(int)>("close");
    if (fd >= 0 && fd < kTrackedDescriptors)
        unsynced[fd] = 0;
    return real(fd);
}

} // extern "C"
