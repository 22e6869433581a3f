// How fast the engine turns an executor's output into lines, beside the physical limit of the
// machine: the same bytes pushed through `cat` and two pipes, read raw.
//
//   build/bin/bench_line_ingestion
//
// The figures are bytes of output per second (Google Benchmark's bytes_per_second).

#include "browser/line_reader.h"
#include "browser/spawn.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <string>
#include <thread>

namespace {

using qbr::LineReader;
using qbr::LineSplitter;

// count bytes of lines of the given length (line feed included), the first of every 16 non-ASCII.
std::string output(std::size_t count, std::size_t lineLength, bool utf8) {
    std::string line(lineLength - 1, 'x');
    std::string wide = line;
    if (utf8) wide.replace(0, 12, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xC3\xA9 ");
    std::string text;
    text.reserve(count + lineLength);
    for (std::size_t i = 0; text.size() < count; ++i) (text += (i % 16 == 0 ? wide : line)) += '\n';
    return text;
}

void splitter(benchmark::State& state, bool utf8) {
    const std::string text = output(std::size_t{8} << 20, static_cast<std::size_t>(state.range(0)), utf8);
    std::vector<std::string> lines;
    for (auto _ : state) {
        LineSplitter split(LineReader::defaultBound);
        for (std::size_t off = 0; off < text.size(); off += 65536) {
            lines.clear();
            split.feed(std::string_view(text).substr(off, 65536), lines);
            benchmark::DoNotOptimize(lines.data());
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_LineSplitterASCII(benchmark::State& state) { splitter(state, false); }
void BM_LineSplitterUTF8(benchmark::State& state) { splitter(state, true); }

// Pushes text through `cat`: written to its standard input on a thread, its output read by read.
template <typename Read>
void throughCat(benchmark::State& state, Read read) {
    const std::string text = output(std::size_t{64} << 20, static_cast<std::size_t>(state.range(0)), false);
    for (auto _ : state) {
        auto cat = qbr::Spawn::launch("/bin/cat", {"cat"}, {}, true);
        std::thread writer([&] { cat->writeStdin(text); });
        read(cat->takeStdout());
        writer.join();
        cat->wait();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_CatRaw(benchmark::State& state) {
    throughCat(state, [](int fd) {
        std::string buffer(65536, '\0');
        while (::read(fd, buffer.data(), buffer.size()) > 0) {
        }
        ::close(fd);
    });
}

void BM_CatLineReader(benchmark::State& state) {
    throughCat(state, [](int fd) {
        LineReader reader(fd);
        reader.start();
        std::size_t lines = 0;
        // The worker takes a batch on every beat; here as fast as it comes.
        while (!reader.done().wait(0.001)) lines += reader.take().count();
        lines += reader.take().count();
        benchmark::DoNotOptimize(lines);
    });
}

}  // namespace

BENCHMARK(BM_LineSplitterASCII)->Arg(100)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LineSplitterUTF8)->Arg(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CatRaw)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CatLineReader)->Arg(100)->Arg(4096)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
