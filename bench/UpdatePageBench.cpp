// Reading update pages of the HTTP client's body limit (16 MiB): an ordinary page of many
// download links, and hostile pages of one piece over and over that the parser must give up
// on link by link. Every page ends with the link that is offered.

#include <string>

#include <benchmark/benchmark.h>

#include "about/UpdateCheck.h"

namespace {

std::string pageOf(const std::string &piece) {
    const std::size_t limit = std::size_t(16) << 20;
    const std::string tail = "<a href=\"quellix_223_FX3.dmg\" data-update=\"Found.\">";
    std::string page;
    page.reserve(limit);
    while (page.size() + piece.size() + tail.size() <= limit)
        page += piece;
    return page + tail;
}

void parse(benchmark::State &state, const std::string &piece) {
    const std::string page = pageOf(piece);
    for (auto _ : state) {
        Vek::About::UpdateResults results;
        benchmark::DoNotOptimize(Vek::About::parseUpdatePage(results, page, {2, 2, 1, 0}, "quellix", "_FX3"));
        if (results.downloadLink.empty())
            state.SkipWithError("the last link was not found");
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(page.size()));
}

void BM_OrdinaryLinks(benchmark::State &state) {
    parse(state, "<li><a href=\"https://cdn.korvane.example/quellix_220_FX3.dmg\" data-version=\"2.2\">2.2</a>\n");
}
void BM_UnclosedLinks(benchmark::State &state) {
    parse(state, "<a href=\"quellix_2");
}
void BM_LinksWithoutSuffix(benchmark::State &state) {
    parse(state, "<a href=\"x/quellix_222_FX3.dm\">");
}
void BM_BareOlderLinks(benchmark::State &state) {
    parse(state, "<a href=\"quellix_220_FX3.dmg\">");
}

BENCHMARK(BM_OrdinaryLinks)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnclosedLinks)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LinksWithoutSuffix)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareOlderLinks)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
