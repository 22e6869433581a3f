// How fast a lines upload body is written: the engine writes one every few seconds per running job,
// and a chatty job can hand it a mebibyte of output at once.
#include "base/py_json.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

// About 1 MiB of output lines: mostly ASCII with the escapes real output carries (tabs, quotes,
// colour codes, a few non-ASCII characters).
qbr::JV linesBody(bool ascii) {
    const std::string sample = ascii ? "[job] fetched page 17 of 40: https://example.com/profile/a-b-c?x=1"
                                     : "[job] r\u00e9sum\u00e9 \"Ada\"\tsaved \u2713 \x1b[32mok\x1b[0m \U0001F600";
    qbr::JV::Array lines;
    std::size_t bytes = 0;
    for (int n = 0; bytes < (1u << 20); ++n) {
        std::string line = sample + " #" + std::to_string(n);
        bytes += line.size();
        lines.push_back(qbr::JV::string(std::move(line)));
    }
    return qbr::JV::object({{"lines", qbr::JV::array(std::move(lines))}});
}

std::size_t textBytes(const qbr::JV& body) {
    std::size_t bytes = 0;
    for (const auto& line : *body.asObject()->front().second.asArray()) bytes += line.asString()->size();
    return bytes;
}

void writeLinesBody(benchmark::State& state) {
    const qbr::JV body = linesBody(state.range(0) == 0);
    const std::size_t bytes = textBytes(body);
    std::string out;
    for (auto _ : state) {
        out.clear();
        qbr::PyJSON::write(body, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.SetLabel(state.range(0) == 0 ? "ascii" : "escapes");
}

}  // namespace

BENCHMARK(writeLinesBody)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
