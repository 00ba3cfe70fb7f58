// The yardstick of the hand-over benchmark: writes a buffer of the given size to a file
// the way the document command does (create or empty the file, write the bytes, close;
// no fsync, as the command does not sync either), and prints one JSON line with the
// times and the process's peak resident memory.
// Usage: plain_write <file> <size in bytes>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

using Clock = std::chrono::steady_clock;

double milliseconds(Clock::duration duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

long peak_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <file> <size in bytes>\n", argv[0]);
        return 2;
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long long parsed = std::strtoull(argv[2], &end, 10);
    if (errno != 0 || end == argv[2] || *end != '\0' || parsed == 0) {
        std::fprintf(stderr, "plain_write: not a size: %s\n", argv[2]);
        return 2;
    }
    const auto size = static_cast<std::size_t>(parsed);

    const long rss_at_start = peak_rss_kib();
    const auto allocated_at = Clock::now();
    // The same bytes as the benchmark page hands over: byte i holds i modulo 256.
    auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(size);
    for (std::size_t i = 0; i < size; ++i) buffer[i] = static_cast<std::uint8_t>(i);
    const long rss_after_fill = peak_rss_kib();

    const auto opened_at = Clock::now();
    const int fd = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        std::fprintf(stderr, "plain_write: %s: %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    const std::uint8_t* data = buffer.get();
    std::size_t left = size;
    while (left > 0) {
        const ssize_t written = write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            std::fprintf(stderr, "plain_write: %s: %s\n", argv[1], std::strerror(errno));
            close(fd);
            return 1;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    if (close(fd) != 0) {
        std::fprintf(stderr, "plain_write: %s: %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    const auto closed_at = Clock::now();

    std::printf("{\"fill_ms\": %.3f, \"write_ms\": %.3f, \"peak_rss_start_kib\": %ld, "
                "\"peak_rss_filled_kib\": %ld, \"peak_rss_end_kib\": %ld}\n",
                milliseconds(opened_at - allocated_at), milliseconds(closed_at - opened_at), rss_at_start,
                rss_after_fill, peak_rss_kib());
    return 0;
}
