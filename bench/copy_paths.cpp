// Times, on this machine, the copies that a document hand-over is made of, against the
// plain write: the web process filling a memory file with the page's bytes, and the
// program writing the file out of that memory file, by the ways open to it. Each figure
// is the median of several rounds, every file new and the disk synced before each write.
// Usage: copy_paths <folder> [rounds]
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t SIZE = 64u << 20;

double milliseconds_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = write(fd, data, size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

bool send_all(int out, int in, std::size_t size) {
    off_t offset = 0;
    while (size > 0) {
        const ssize_t sent = sendfile(out, in, &offset, size);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

enum Step : std::size_t {
    MEMFD_WRITE,
    MEMFD_MAP_COPY,
    FILE_FROM_MAPPING,
    FILE_FROM_POPULATED_MAPPING,
    FILE_BY_SENDFILE,
    PLAIN_WRITE,
    STEP_COUNT
};

constexpr std::array<const char*, STEP_COUNT> STEP_NAMES{
    "memory file: write() of the buffer",
    "memory file: ftruncate, mmap, memcpy",
    "file: write() from a mapping of it",
    "file: write() from a MAP_POPULATE mapping",
    "file: sendfile() from the memory file",
    "file: plain write() of the buffer",
};

int new_file(const std::string& path) {
    unlink(path.c_str());
    sync();
    return open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: %s <folder> [rounds]\n", argv[0]);
        return 2;
    }
    const std::string path = std::string(argv[1]) + "/copy-paths.bin";
    const int rounds = argc == 3 ? std::max(1, std::atoi(argv[2])) : 9;
    std::vector<std::uint8_t> buffer(SIZE);
    for (std::size_t i = 0; i < SIZE; ++i) buffer[i] = static_cast<std::uint8_t>(i);

    std::array<std::vector<double>, STEP_COUNT> times;
    for (int round = 0; round < rounds; ++round) {
        // The memory file filled as by a mapping, for comparison only.
        {
            const int memory = memfd_create("copy-paths", MFD_CLOEXEC);
            const auto start = Clock::now();
            if (memory < 0 || ftruncate(memory, static_cast<off_t>(SIZE)) != 0) return 1;
            void* mapped = mmap(nullptr, SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, memory, 0);
            if (mapped == MAP_FAILED) return 1;
            std::memcpy(mapped, buffer.data(), SIZE);
            munmap(mapped, SIZE);
            times[MEMFD_MAP_COPY].push_back(milliseconds_since(start));
            close(memory);
        }

        // The memory file filled as the web process fills it, then written out.
        const int memory = memfd_create("copy-paths", MFD_CLOEXEC);
        if (memory < 0) return 1;
        auto start = Clock::now();
        if (!write_all(memory, buffer.data(), SIZE)) return 1;
        times[MEMFD_WRITE].push_back(milliseconds_since(start));

        for (Step step : {FILE_FROM_MAPPING, FILE_FROM_POPULATED_MAPPING, FILE_BY_SENDFILE, PLAIN_WRITE}) {
            const int file = new_file(path);
            if (file < 0) {
                std::fprintf(stderr, "copy_paths: %s: %s\n", path.c_str(), std::strerror(errno));
                return 1;
            }
            // Mapping counts, unmapping does not: the program answers the page before
            // it drops the mapping.
            start = Clock::now();
            bool done = false;
            void* mapped = MAP_FAILED;
            if (step == FILE_BY_SENDFILE) {
                done = send_all(file, memory, SIZE);
            } else if (step == PLAIN_WRITE) {
                done = write_all(file, buffer.data(), SIZE);
            } else {
                const int flags = MAP_SHARED | (step == FILE_FROM_POPULATED_MAPPING ? MAP_POPULATE : 0);
                mapped = mmap(nullptr, SIZE, PROT_READ, flags, memory, 0);
                if (mapped == MAP_FAILED) return 1;
                done = write_all(file, static_cast<const std::uint8_t*>(mapped), SIZE);
            }
            close(file);
            times[step].push_back(milliseconds_since(start));
            if (mapped != MAP_FAILED) munmap(mapped, SIZE);
            if (!done) return 1;
            unlink(path.c_str());
        }
        close(memory);
    }

    for (std::size_t step = 0; step < STEP_COUNT; ++step)
        std::printf("%-42s %7.1f ms\n", STEP_NAMES[step], median(times[step]));
    return 0;
}
