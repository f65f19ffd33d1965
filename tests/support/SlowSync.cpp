// A preload library (LD_PRELOAD) that makes the disk slow for tests and benchmarks, read from the
// environment at every call, so that a process may change it as it goes:
//
//   TRELVANE_SLOW_SYNC_MS    fsync and fdatasync sleep this long before they sync.
//   TRELVANE_SLOW_SYNC_BPS   fsync and fdatasync sleep as long as a disk writing this many bytes a
//                            second takes for what was written to the file since its last sync
//                            (a slow USB stick: the page cache takes the writes at once, the sync
//                            waits for them).
//
// Without either it passes every call on unchanged.

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <dlfcn.h>
#include <sys/stat.h>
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

} // namespace

extern "C" {

int fsync(int fd)
{
    static const auto real = next<int (*)(int)>("fsync");
    beforeSync(fd);
    return real(fd);
}

int fdatasync(int fd)
{
    static const auto real = next<int (*)(int)>("fdatasync");
    beforeSync(fd);
    return real(fd);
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
