// Ranged reads from the fake Drive service: 256 MiB in 4 MiB pieces, each
// piece as one request vs. eight parts spread over the session pool, with a
// 2 ms wait per media request in the fake to stand in for a real link.
//
// A second run also caps each request at --link-mib-s MiB/s (one connection
// of a real link is limited by its round trips; 0 skips that run).
//
//   google_bench [--mib N] [--latency-ms MS] [--link-mib-s R] [--rounds N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "backends/google/google_drive_api.hpp"
#include "fakes/fake_google.hpp"

using namespace tarrow;

namespace {

constexpr std::int64_t kPiece = 4 << 20;

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    std::int64_t mib = 256;
    double latencyMs = 2;
    int rounds = 3;
    double linkMiBs = 40;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--mib") mib = std::atoll(argv[i + 1]);
        else if (a == "--latency-ms") latencyMs = std::atof(argv[i + 1]);
        else if (a == "--rounds") rounds = std::atoi(argv[i + 1]);
        else if (a == "--link-mib-s") linkMiBs = std::atof(argv[i + 1]);
    }
    const std::int64_t total = mib << 20;

    fakes::FakeGoogle drive(fakes::ServerOptions{.logBodies = false});
    const std::string content = fakes::patternBytes(static_cast<std::size_t>(total), 5);
    const auto id = drive.addFile("big.bin", "root", content);
    drive.setMediaLatency(latencyMs / 1000);
    GoogleDriveAPI api([&] { return drive.token(); }, [] {}, drive.baseUrl());

    // Each piece in one request through the single session.
    auto onePart = [&](std::int64_t lower, std::int64_t upper) {
        return api.send([&] { return api.rangeRequest(id, lower, upper); }).body;
    };
    // Each piece in eight parts over the pool.
    auto eightParts = [&](std::int64_t lower, std::int64_t upper) { return api.read(id, lower, upper); };

    auto run = [&](const char* name, auto&& readPiece) {
        // Check the bytes once, outside the timing.
        if (readPiece(kPiece, 2 * kPiece) != content.substr(kPiece, kPiece)) {
            std::fprintf(stderr, "%s: wrong bytes\n", name);
            std::exit(1);
        }
        double best = 1e99;
        for (int r = 0; r < rounds; ++r) {
            const auto start = std::chrono::steady_clock::now();
            std::size_t got = 0;
            for (std::int64_t at = 0; at < total; at += kPiece) got += readPiece(at, std::min(total, at + kPiece)).size();
            const double s = secondsSince(start);
            if (got != static_cast<std::size_t>(total)) {
                std::fprintf(stderr, "%s: short read\n", name);
                std::exit(1);
            }
            best = std::min(best, s);
        }
        const double rate = static_cast<double>(total) / (1 << 20) / best;
        std::printf("%-32s %8.3f s  %9.1f MiB/s\n", name, best, rate);
        return rate;
    };

    std::printf("reading %lld MiB in 4 MiB pieces, %.1f ms per request, best of %d\n", static_cast<long long>(mib),
                latencyMs, rounds);
    double single = run("one request per piece", onePart);
    double parallel = run("eight parts over the pool", eightParts);
    std::printf("eight parts / one request: %.2fx\n", parallel / single);

    if (linkMiBs > 0) {
        drive.setMediaRate(linkMiBs * (1 << 20));
        std::printf("\nsame, each request capped at %.0f MiB/s\n", linkMiBs);
        single = run("one request per piece", onePart);
        parallel = run("eight parts over the pool", eightParts);
        std::printf("eight parts / one request: %.2fx\n", parallel / single);
    }
    return 0;
}
