// Times, on this machine, the steps by which the bridge's web-process half hands a JSON
// payload over, for a string of the refused-call benchmark's size: the page script's
// JSON.stringify, the engine's conversion of the JSON text into UTF-8 bytes, the check
// that they are valid UTF-8, and their copy into a sealed memory file. It runs the same
// JavaScriptCore calls in a context of its own, outside the web engine. Each figure is
// the median of several rounds. Usage: json_copies [MiB] [rounds]
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <jsc/jsc.h>

namespace {

using Clock = std::chrono::steady_clock;

double milliseconds_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

bool sealed_copy(const char* data, gsize size) {
    const int fd = memfd_create("json-copies", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return false;
    bool ok = true;
    for (gsize done = 0; ok && done < size;) {
        const ssize_t n = write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<gsize>(n);
    }
    ok = ok && fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) == 0;
    close(fd);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    const long mib = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 250;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    if (mib <= 0 || rounds <= 0) {
        std::fprintf(stderr, "usage: json_copies [MiB] [rounds]\n");
        return 2;
    }
    JSCContext* context = jsc_context_new();
    const std::string make = "globalThis.payload = 'x'.repeat(" + std::to_string(mib) + " * 1024 * 1024); 0";
    g_object_unref(jsc_context_evaluate(context, make.c_str(), -1));

    enum { STRINGIFY, TO_BYTES, VALIDATE, MEMORY_FILE, STEPS };
    constexpr std::array<const char*, STEPS> NAMES{
        "JSON.stringify of the string", "jsc_value_to_string_as_bytes of the JSON text",
        "g_utf8_validate of the bytes", "write() into a memory file, and its seals"};
    std::array<std::vector<double>, STEPS> times;
    for (int round = 0; round < rounds; ++round) {
        auto start = Clock::now();
        JSCValue* text = jsc_context_evaluate(context, "JSON.stringify(payload)", -1);
        times[STRINGIFY].push_back(milliseconds_since(start));
        start = Clock::now();
        GBytes* bytes = jsc_value_to_string_as_bytes(text);
        times[TO_BYTES].push_back(milliseconds_since(start));
        gsize size = 0;
        const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
        start = Clock::now();
        const bool valid = g_utf8_validate(data, static_cast<gssize>(size), nullptr);
        times[VALIDATE].push_back(milliseconds_since(start));
        start = Clock::now();
        const bool copied = sealed_copy(data, size);
        times[MEMORY_FILE].push_back(milliseconds_since(start));
        g_bytes_unref(bytes);
        g_object_unref(text);
        if (!valid || !copied) {
            std::fprintf(stderr, "round %d failed\n", round);
            return 1;
        }
    }
    std::printf("medians of %d rounds, a string of %ld MiB:\n", rounds, mib);
    for (int step = 0; step < STEPS; ++step) std::printf("  %-48s %8.1f ms\n", NAMES[step], median(times[step]));
    g_object_unref(context);
    return 0;
}
