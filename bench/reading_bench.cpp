// Reading a large file through the system stand-in from the fake Drive
// program, each request waiting 2 ms and each connection capped at 40 MiB/s
// (a stand-in for a real link):
//   - 4 MiB partial reads one after another, as the system asks for them, with
//     the piece reader's read-ahead and without it (marking every range as a
//     prefetch turns it off, as for the system's own prefetches);
//   - a whole-file fetch next to curl downloading the same file from the same fake;
//   - the peak resident memory of this process while reading.
//
//   reading_bench [--mib N] [--latency-ms MS] [--link-mib-s R] [--fake PATH]
#include <curl/curl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "bench_memory.hpp"
#include "backends/stores.hpp"
#include "extension/core/extension.hpp"
#include "fakes/child_process.hpp"
#include "fakes/fake_server.hpp"
#include "platform/fileprovider/system.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "support/extension/extension_peer.hpp"

using namespace tarrow;
namespace fp = platform::fileprovider;

namespace {

// The partial reads start at 0 and step by this, so each request begins on a multiple of the
// reader's own piece size and no request straddles two pieces.
constexpr std::int64_t kPiece = PieceReader::kPieceSize;
// One string serves four places that must agree: the fake's --token argument, the stored token
// file, the store's token callback and curl's Authorization header.
const std::string kToken = "bench-token";

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// std::exit does not unwind the stack, so a failed run skips the cleanup at the end of main and
// leaves its work folder in /tmp.
[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "reading_bench: %s\n", why.c_str());
    std::exit(1);
}

class QuietSink : public platform::LogSink {
public:
    void write(const platform::LogLine&) override {}
};

constexpr double kMiB = 1 << 20;
double peakMiB() { return static_cast<double>(bench::peakResident()) / kMiB; }
double residentMiB() { return static_cast<double>(bench::residentBytes()) / kMiB; }
using bench::resetPeak;

// Members are destroyed in reverse order: when a Hosted leaves scope, its reference to the
// extension is dropped before the system goes.
struct Hosted {
    std::unique_ptr<fp::System> system;
    std::shared_ptr<FileProviderExtension> extension;
};

// Relies on the factory running inside the System constructor: it fills the local `made` by
// reference, and `made` is copied into the result right afterwards. A factory call after host
// returned would write to a dead variable.
Hosted host(const std::string& folder) {
    Hosted h;
    fp::SystemOptions options;
    options.folder = folder;
    options.enumerateAtStart = false;
    // A breach of the system's contract ends the run, so no figures are printed for a run that
    // broke it.
    options.onViolation = [](const std::string& m) { die("contract: " + m); };
    std::shared_ptr<FileProviderExtension> made;
    h.system = std::make_unique<fp::System>(fp::Domain{"bench", "Tarrow"}, options,
                                            [&made](const fp::Domain& d, std::shared_ptr<fp::Manager> m) {
                                                made = startWithServices(d, std::move(m));
                                                return made;
                                            });
    h.extension = made;
    return h;
}

// libcurl passes a size of 1, so fwrite's item count is also the byte count curl expects back. A
// short write therefore makes curl_easy_perform fail, and curlDownload dies instead of timing a
// truncated file.
std::size_t toFile(char* data, std::size_t size, std::size_t count, void* out) {
    return std::fwrite(data, size, count, static_cast<std::FILE*>(out));
}

// Returns the seconds spent in the transfer alone; creating the handle, opening the file and
// building the header happen before the clock starts.
double curlDownload(const std::string& url, const std::string& to) {
    CURL* easy = curl_easy_init();
    std::FILE* out = std::fopen(to.c_str(), "wb");
    if (!easy || !out) die("cannot start curl");
    curl_slist* headers = curl_slist_append(nullptr, ("Authorization: Bearer " + kToken).c_str());
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, toFile);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, out);
    // Keeps a proxy set in the environment from standing between curl and the local fake, which
    // would distort the comparison.
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
    const auto start = std::chrono::steady_clock::now();
    CURLcode code = curl_easy_perform(easy);
    // Closed before the time is taken, so writing out the last buffered bytes counts as part of
    // the download.
    std::fclose(out);
    const double s = secondsSince(start);
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(easy);
    // Both checks are needed: without CURLOPT_FAILONERROR an HTTP error answer still yields
    // CURLE_OK, and its short body would pass for a very fast download.
    if (code != CURLE_OK || status != 200) die("curl failed");
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    std::int64_t mib = 512;
    double latencyMs = 2, linkMiBs = 40;
    // Found from the executable's own path, not the current directory: /b/bench/reading_bench
    // gives /b/tests/fake_google_server.
    std::string fake =
        (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "tests/fake_google_server")
            .string();
    // Options are read as name and value pairs. Unknown names are skipped with their value, and a
    // last name without a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--mib") mib = std::atoll(argv[i + 1]);
        else if (a == "--latency-ms") latencyMs = std::atof(argv[i + 1]);
        else if (a == "--link-mib-s") linkMiBs = std::atof(argv[i + 1]);
        else if (a == "--fake") fake = argv[i + 1];
    }
    // The default 512 becomes 536,870,912 bytes, which is 128 requests of 4 MiB in each partial
    // run.
    const std::int64_t total = mib << 20;
    platform::setLogSink(std::make_shared<QuietSink>());
    curl_global_init(CURL_GLOBAL_DEFAULT);

    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/reading-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) die("cannot make a work folder");
    const std::string work = tmpl;
    const std::string container = work + "/container";
    platform::files::makePrivateDirectory(container);
    SharedGroup::setContainerOverride(container);

    auto child = fakes::startChild(fake, {"--token", kToken, "--media-latency-ms", std::to_string(latencyMs),
                                          "--media-rate-mib-s", std::to_string(linkMiBs), "--app-folder", "--file",
                                          "big.bin:" + std::to_string(total), "--exit-on-eof"});
    if (!child.error.empty() || child.port.empty()) die("fake: " + (child.error.empty() ? "no port" : child.error));
    const std::string base = "http://127.0.0.1:" + child.port;
    ::setenv("TARROW_GOOGLE_API", base.c_str(), 1);

    // The host's side: the account, its token and its folder.
    SharedGroup::Account account;
    // The same key returns in the token file's name, in the item id's prefix and in the runtime
    // lookup; change them together.
    account.key = "g1";
    account.provider = "google";
    account.label = "bench";
    account.order = 1;
    {
        platform::json::Json token;
        to_json(token, SharedGroup::Token{kToken, platform::clock().now() + 86400});
        platform::files::makePrivateDirectory(container + "/tokens");
        platform::files::atomicWrite(*SharedGroup::tokenFile("g1"), token.dump(), 0600);
    }
    auto store = serviceStore(account, [] { return kToken; }, [] {});
    // The root is stored in the account before accounts.json is written below, so the saved
    // account carries it.
    account.root = store->ensureRoot(std::nullopt);
    std::string remote;
    // The fake assigns the id, so the file is found by name. Inside this loop `child` is a listed
    // item and hides the process of the same name.
    for (const auto& child : store->children(*account.root))
        if (child.name == "big.bin") remote = child.id;
    if (remote.empty()) die("the fake holds no big.bin");
    platform::json::Json list = platform::json::Json::array();
    list.push_back(platform::json::Json(account));
    platform::files::atomicWrite(SharedGroup::file("accounts.json"), list.dump());
    const std::string id = "g1:" + remote;
    const std::string expectedHead = fakes::patternBytes(static_cast<std::size_t>(kPiece), 1);

    std::printf("reading %lld MiB through the system, %.1f ms per request, %.0f MiB/s per connection\n",
                static_cast<long long>(mib), latencyMs, linkMiBs);

    // ---- 4 MiB partial reads, one after another ----
    auto partial = [&](const char* name, bool readAhead, int run) {
        // Each run gets a new system in a numbered folder of its own, so nothing cached by one run
        // can serve the next.
        auto h = host(work + "/system-" + std::to_string(run));
        h.system->lookup(id);
        // The peak is reset after the lookup and just before the reads, so it belongs to this
        // run's reading and not to an earlier run or the setup.
        resetPeak();
        const double before = residentMiB();
        const auto start = std::chrono::steady_clock::now();
        for (std::int64_t at = 0; at < total; at += kPiece) {
            // The mark must come before the read it applies to. The length is clipped at the end
            // of the file: with 10 MiB, the third range starts at 8 MiB and is 2 MiB long.
            if (!readAhead) peer(h.extension).markAheadRange(id, {at, std::min(kPiece, total - at)});
            auto bytes = h.system->readRange(id, at, kPiece);
            if (static_cast<std::int64_t>(bytes.size()) != std::min(kPiece, total - at)) die("short answer");
            // Only the first piece is compared by content; later ones are checked for length
            // alone, which keeps the comparison's cost out of the timing.
            if (at == 0 && bytes != expectedHead) die("wrong bytes");
        }
        const double s = secondsSince(start);
        const double peak = peakMiB();
        const auto stats = peer(h.extension).runtime("g1").reader->stats();
        const double rate = static_cast<double>(total) / (1 << 20) / s;
        // With nothing asked the percentages print as 0 instead of dividing by zero; 126 hits of
        // 128 asked print as 98.4%.
        std::printf("%-22s %7.2f s %8.1f MiB/s  cache hits %5.1f%% (joined %4.1f%%) of %lld pieces, "
                    "%lld store reads, peak RSS %.0f MiB (%.0f before)\n",
                    name, s, rate, stats.asked ? 100.0 * stats.hits / stats.asked : 0.0,
                    stats.asked ? 100.0 * stats.joined / stats.asked : 0.0, static_cast<long long>(stats.asked),
                    static_cast<long long>(stats.reads), peak, before);
        // The cache's bound plus the few pieces a read holds in flight (one asked for, two
        // read ahead, one handed back), over what the process held before reading.
        bench::goal("  resident memory added at the peak", peak - before, "MiB",
                    static_cast<double>(PieceReader::kDefaultLimit + 4 * kPiece) / kMiB);
        // The system goes before its folder is deleted, so it is not left working on files that
        // vanish.
        h.system.reset();
        std::filesystem::remove_all(work + "/system-" + std::to_string(run));
        return rate;
    };
    const double without = partial("without read-ahead", false, 1);
    const double with = partial("with read-ahead", true, 2);
    // Both values are rates, so 90 MiB/s with read-ahead against 30 without gives 3, above the
    // goal of 2.
    bench::goalAtLeast("read-ahead / none", with / without, "x", 2);
    std::printf("\n");

    // ---- whole file vs curl ----
    const double curlSeconds = curlDownload(base + "/drive/v3/files/" + remote + "?alt=media", work + "/curl.bin");
    std::filesystem::remove(work + "/curl.bin");
    double wholeSeconds;
    {
        auto h = host(work + "/system-3");
        h.system->lookup(id);
        const auto start = std::chrono::steady_clock::now();
        auto path = h.system->materialize(id);
        wholeSeconds = secondsSince(start);
        if (static_cast<std::int64_t>(std::filesystem::file_size(path)) != total) die("whole file of the wrong size");
    }
    const double mibs = static_cast<double>(total) / (1 << 20);
    std::printf("%-22s %7.2f s %8.1f MiB/s\n", "whole-file fetch", wholeSeconds, mibs / wholeSeconds);
    std::printf("%-22s %7.2f s %8.1f MiB/s\n", "curl", curlSeconds, mibs / curlSeconds);
    // These are times, so curl's goes on top to make a larger ratio mean a faster fetch: 12.8 s
    // for curl and 14 s for the fetch give 0.91.
    bench::goalAtLeast("whole fetch / curl", curlSeconds / wholeSeconds, "", 0.9);

    ::close(child.in);
    // Closing the fake's input just above gives it the end of file that --exit-on-eof waits for,
    // so its exit can be collected here.
    fakes::exitStatus(child.pid);
    std::filesystem::remove_all(work);
    return 0;
}
