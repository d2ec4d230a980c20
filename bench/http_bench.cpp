// Loopback transfer rates of http::Client next to a plain libcurl easy handle,
// and a ranged read split over eight clients next to one stream.
//
// Then small JSON POSTs one at a time: what the client adds per call.
//
//   http_bench [--size-mib N] [--ranged-mib N] [--runs N] [--dir PATH] [--small N]
#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_server.hpp"
#include "platform/http/http.hpp"

namespace http = tarrow::platform::http;
using tarrow::fakes::Blob;
using tarrow::fakes::FakeServer;

namespace {

constexpr double kMiB = 1024.0 * 1024.0;

double timeIt(const std::function<std::uint64_t()>& fn, std::uint64_t expectBytes) {
    auto t0 = std::chrono::steady_clock::now();
    std::uint64_t got = fn();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (got != expectBytes) {
        std::fprintf(stderr, "http_bench: got %llu bytes, expected %llu\n",
                     static_cast<unsigned long long>(got), static_cast<unsigned long long>(expectBytes));
        std::exit(1);
    }
    return expectBytes / kMiB / s;
}

size_t appendToString(char* data, size_t size, size_t n, void* user) {
    static_cast<std::string*>(user)->append(data, size * n);
    return size * n;
}

size_t writeToFile(char* data, size_t size, size_t n, void* user) {
    return std::fwrite(data, size, n, static_cast<FILE*>(user)) * size;
}

// The peer: an easy handle with only what a plain program would set.
struct PlainCurl {
    CURL* easy = curl_easy_init();
    long bufferSize = 0;  // 0: libcurl's default
    ~PlainCurl() { curl_easy_cleanup(easy); }

    std::uint64_t toMemory(const std::string& url, std::uint64_t size) {
        std::string body;
        body.reserve(size);
        curl_easy_reset(easy);
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, appendToString);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
        if (bufferSize) curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, bufferSize);
        if (curl_easy_perform(easy) != CURLE_OK) return 0;
        return body.size();
    }

    std::uint64_t toFile(const std::string& url, const std::string& path) {
        FILE* f = std::fopen(path.c_str(), "wb");
        if (!f) return 0;
        curl_easy_reset(easy);
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, writeToFile);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, f);
        if (bufferSize) curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, bufferSize);
        CURLcode rc = curl_easy_perform(easy);
        std::fclose(f);
        return rc == CURLE_OK ? std::filesystem::file_size(path) : 0;
    }
};

double threadCPUSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Small requests one after another: rate and the calling thread's CPU per call
// (the server's threads are not counted).
struct SmallRate {
    double perSecond = 0;
    double cpuMicros = 0;
};

SmallRate smallRequests(int count, const std::function<void()>& once) {
    for (int i = 0; i < std::min(count, 200); ++i) once();
    auto t0 = std::chrono::steady_clock::now();
    double c0 = threadCPUSeconds();
    for (int i = 0; i < count; ++i) once();
    double cpu = threadCPUSeconds() - c0;
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return {count / s, cpu * 1e6 / count};
}

double best(int runs, const std::function<double()>& once) {
    double b = 0;
    for (int i = 0; i < runs; ++i) b = std::max(b, once());
    return b;
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t sizeMiB = 256, rangedMiB = 64;
    int runs = 3;
    int smallCount = 20000;
    std::string dir = std::filesystem::temp_directory_path().string();
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--size-mib") sizeMiB = std::strtoull(argv[i + 1], nullptr, 10);
        else if (a == "--ranged-mib") rangedMiB = std::strtoull(argv[i + 1], nullptr, 10);
        else if (a == "--runs") runs = std::atoi(argv[i + 1]);
        else if (a == "--dir") dir = argv[i + 1];
        else if (a == "--small") smallCount = std::max(1, std::atoi(argv[i + 1]));
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);

    const std::uint64_t size = sizeMiB << 20;
    FakeServer server(tarrow::fakes::ServerOptions{.logBodies = false});
    server.serveBlob("/blob", std::make_shared<Blob>(tarrow::fakes::patternBytes(size, 11)));
    const std::string url = server.url("/blob");
    const std::string fileA = dir + "/http_bench_client.bin", fileB = dir + "/http_bench_plain.bin";

    http::Client client;
    PlainCurl plain;
    http::Request get;
    get.url = url;
    // The whole blob is kept in memory here on purpose: above the client's default bound.
    get.maxBodyBytes = size;

    // Warm both (connections, page cache, allocator).
    client.send(get);
    plain.toMemory(url, size);

    std::printf("download of %llu MiB over loopback, best of %d\n",
                static_cast<unsigned long long>(sizeMiB), runs);
    double clientMem = best(runs, [&] { return timeIt([&] { return client.send(get).body.size(); }, size); });
    double plainMem = best(runs, [&] { return timeIt([&] { return plain.toMemory(url, size); }, size); });
    std::printf("  into memory: http::Client %8.1f MiB/s   plain libcurl %8.1f MiB/s   ratio %.3f\n",
                clientMem, plainMem, clientMem / plainMem);
    double clientFile = best(runs, [&] {
        return timeIt([&] {
            client.download(get, fileA);
            return std::filesystem::file_size(fileA);
        }, size);
    });
    double plainFile = best(runs, [&] { return timeIt([&] { return plain.toFile(url, fileB); }, size); });
    std::printf("  into a file: http::Client %8.1f MiB/s   plain libcurl %8.1f MiB/s   ratio %.3f\n",
                clientFile, plainFile, clientFile / plainFile);
    // The same peer with the client's receive buffer, to show what is left
    // once that setting is equal.
    PlainCurl tuned;
    tuned.bufferSize = 256 * 1024;
    tuned.toMemory(url, size);
    double tunedMem = best(runs, [&] { return timeIt([&] { return tuned.toMemory(url, size); }, size); });
    double tunedFile = best(runs, [&] { return timeIt([&] { return tuned.toFile(url, fileB); }, size); });
    std::printf("  libcurl with a 256 KiB buffer: memory %8.1f MiB/s (client ratio %.3f)   file %8.1f MiB/s (client ratio %.3f)\n",
                tunedMem, clientMem / tunedMem, tunedFile, clientFile / tunedFile);
    std::filesystem::remove(fileA);
    std::filesystem::remove(fileB);

    // A ranged read: eight parallel parts on eight clients, or one stream.
    const std::uint64_t ranged = std::min<std::uint64_t>(rangedMiB << 20, size);
    std::vector<std::unique_ptr<http::Client>> pool;
    for (int i = 0; i < 8; ++i) pool.push_back(std::make_unique<http::Client>());
    auto rangeRequest = [&](std::uint64_t first, std::uint64_t end) {
        http::Request r;
        r.url = url;
        r.maxBodyBytes = size;
        r.headers = {{"Range", "bytes=" + std::to_string(first) + "-" + std::to_string(end - 1)}};
        return r;
    };
    auto parallel = [&] {
        std::vector<std::uint64_t> got(8);
        std::vector<std::thread> threads;
        const std::uint64_t part = (ranged + 7) / 8;
        for (int i = 0; i < 8; ++i) {
            threads.emplace_back([&, i] {
                std::uint64_t first = i * part, end = std::min(ranged, first + part);
                if (first < end) got[i] = pool[i]->send(rangeRequest(first, end)).body.size();
            });
        }
        for (auto& t : threads) t.join();
        std::uint64_t total = 0;
        for (auto g : got) total += g;
        return total;
    };
    auto single = [&] { return client.send(rangeRequest(0, ranged)).body.size(); };
    parallel();
    single();
    double par = best(runs, [&] { return timeIt(parallel, ranged); });
    double one = best(runs, [&] { return timeIt(single, ranged); });
    std::printf("ranged read of %llu MiB: 8 parts on 8 clients %8.1f MiB/s   one stream %8.1f MiB/s   ratio %.3f\n",
                static_cast<unsigned long long>(ranged >> 20), par, one, par / one);

    // Small JSON POSTs with the same headers from both, as a relay sends them.
    const std::string message =
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"tarrow_find","arguments":{"name":"report.pdf"}}})";
    server.route("POST", "/small", [](const tarrow::fakes::Call& c) {
        return tarrow::fakes::Reply::text(200, c.request.body.substr(0, 40), "application/json");
    });
    const std::string smallURL = server.url("/small");
    http::Request post;
    post.method = "POST";
    post.url = smallURL;
    post.headers = {{"Content-Type", "application/json"},
                    {"Accept", "application/json, text/event-stream"},
                    {"Authorization", "Bearer key"}};
    post.body = message;
    auto clientSmall = smallRequests(smallCount, [&] {
        if (client.send(post).status != 200) std::exit(1);
    });
    CURL* easy = curl_easy_init();
    curl_slist* headers = nullptr;
    for (const auto& [k, v] : post.headers) headers = curl_slist_append(headers, (k + ": " + v).c_str());
    std::string reply;
    curl_easy_setopt(easy, CURLOPT_URL, smallURL.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, appendToString);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, message.c_str());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, long(message.size()));
    auto plainSmall = smallRequests(smallCount, [&] {
        reply.clear();
        if (curl_easy_perform(easy) != CURLE_OK) std::exit(1);
    });
    curl_slist_free_all(headers);
    curl_easy_cleanup(easy);
    std::printf("%d small POSTs one at a time: http::Client %8.0f req/s %5.1f us CPU   plain libcurl %8.0f req/s "
                "%5.1f us CPU   rate ratio %.3f\n",
                smallCount, clientSmall.perSecond, clientSmall.cpuMicros, plainSmall.perSecond, plainSmall.cpuMicros,
                clientSmall.perSecond / plainSmall.perSecond);
    return 0;
}
