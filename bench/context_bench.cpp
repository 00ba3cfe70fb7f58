/*
 * Measures two start-up costs: building the whole context, asset table included, and looking up
 * the fallback page in a table made once, outside the timed loop.
 */
#include <benchmark/benchmark.h>

#include "application_context.h"

namespace {

void build_context(benchmark::State& state) {
    for (auto _ : state) {
        auto context = build_application_context(make_asset_table());
        benchmark::DoNotOptimize(context);
    }
}
BENCHMARK(build_context);

void serve_fallback_page(benchmark::State& state) {
    const auto table = make_asset_table();
    for (auto _ : state) {
        auto page = table.get("/index.html");
        benchmark::DoNotOptimize(page);
    }
}
BENCHMARK(serve_fallback_page);

}  // namespace
