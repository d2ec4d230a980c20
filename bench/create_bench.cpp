// Creating many small files through the system stand-in into a merged folder
// (two storage endpoints of the fake Cloudflare program both hold "Photos"),
// next to the same uploads made directly on the account's store in the same
// run. Both sides keep the same number of calls in flight. The creations
// include the journal, the index turns, the activity and problem files; the
// rate of each slice of the run shows whether a step grows with the number of
// files made before it.
//
//   create_bench [--files N] [--kib K] [--in-flight F] [--slices S] [--fake PATH]
//                [--only direct|extension]
// --only runs one side, so that strace or perf counts that side alone. The
// work folder goes under $TMPDIR (default /tmp): on ext4 without a journal a
// new file's inode is sought past those freed in the last seconds (minutes
// while their table block is dirty), which the clean-up of an earlier run
// leaves by the thousand; a run under a tmpfs shows the cost without that.
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backends/stores.hpp"
#include "extension/core/extension.hpp"
#include "fakes/child_process.hpp"
#include "platform/fileprovider/system.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/notify.hpp"
#include "platform/uttype.hpp"
#include "support/extension/extension_peer.hpp"

using namespace tarrow;
namespace fp = platform::fileprovider;

namespace {

const std::string kToken = "bench-token";
using Clock = std::chrono::steady_clock;

// The figures depend on what else the machine runs.
std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five;
    in >> one >> five;
    return in ? one + " " + five : "unknown";
}

// This process's CPU time and context switches: the fake services run in
// processes of their own, so both sides are measured without them.
struct Usage {
    double cpu = 0;
    long switches = 0;
    long faults = 0;  // minor page faults: fresh heap pages among them
};

Usage usageNow() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return {seconds(u.ru_utime) + seconds(u.ru_stime), u.ru_nvcsw + u.ru_nivcsw, u.ru_minflt};
}

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "create_bench: %s\n", why.c_str());
    std::exit(1);
}

class QuietSink : public platform::LogSink {
public:
    void write(const platform::LogLine&) override {}
};

// The host application's side of a notification costs next to nothing; the
// default notifier prints a line per post.
class QuietNotifier : public platform::notify::Notifier {
public:
    void post(const std::string&) override {}
};

// Runs job(i) for i in [0, n) on `inFlight` threads; answers when each ended,
// in seconds from the start, by i.
template <class Job>
std::vector<double> runAll(int n, int inFlight, Job job) {
    std::vector<double> endedAt(static_cast<std::size_t>(n));
    std::atomic<int> next{0};
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < inFlight; ++t)
        threads.emplace_back([&] {
            for (int i; (i = next++) < n;) {
                job(i);
                endedAt[static_cast<std::size_t>(i)] = secondsSince(start);
            }
        });
    for (auto& t : threads) t.join();
    return endedAt;
}

// Files per second of each slice of the run, by completion order.
std::vector<double> sliceRates(std::vector<double> endedAt, int slices) {
    std::sort(endedAt.begin(), endedAt.end());
    std::vector<double> rates;
    const std::size_t per = endedAt.size() / static_cast<std::size_t>(slices);
    for (int s = 0; s < slices; ++s) {
        const std::size_t first = s * per, last = (s + 1) * per - 1;
        const double from = first == 0 ? 0 : endedAt[first - 1];
        rates.push_back(static_cast<double>(per) / (endedAt[last] - from));
    }
    return rates;
}

void printRow(const char* name, double seconds, int n, const std::vector<double>& slices) {
    std::printf("%-10s %7.2f s %8.1f files/s   by slice:", name, seconds, n / seconds);
    for (double r : slices) std::printf(" %6.0f", r);
    std::printf("\n");
}

void printUsage(const char* name, Usage from, Usage to, int n) {
    std::printf("%-10s CPU %.3f ms per file, %.1f context switches per file, %.1f page faults per file\n", name,
                (to.cpu - from.cpu) * 1000 / n, static_cast<double>(to.switches - from.switches) / n,
                static_cast<double>(to.faults - from.faults) / n);
}

SharedGroup::Account cloudflareAccount(const std::string& key, int order, const std::string& port) {
    SharedGroup::Account a;
    a.key = key;
    a.provider = "cloudflare";
    a.label = key;
    a.order = order;
    a.root = "root";
    a.endpoint = "http://127.0.0.1:" + port;
    return a;
}

}  // namespace

int main(int argc, char** argv) {
    int files = 1000, kib = 4, inFlight = 8, slices = 5;
    std::string only;  // "" runs both sides
    std::string fake =
        (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "tests/fake_cloudflare_server")
            .string();
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--files") files = std::atoi(argv[i + 1]);
        else if (a == "--kib") kib = std::atoi(argv[i + 1]);
        else if (a == "--in-flight") inFlight = std::atoi(argv[i + 1]);
        else if (a == "--slices") slices = std::atoi(argv[i + 1]);
        else if (a == "--fake") fake = argv[i + 1];
        else if (a == "--only") only = argv[i + 1];
    }
    if (files < slices || slices < 1 || inFlight < 1) die("bad arguments");
    if (!only.empty() && only != "direct" && only != "extension") die("--only takes direct or extension");
    const bool runDirect = only != "extension", runExtension = only != "direct";
    platform::setLogSink(std::make_shared<QuietSink>());
    platform::notify::setNotifier(std::make_shared<QuietNotifier>());

    const char* tmpdir = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/create-bench-XXXXXX";
    if (!::mkdtemp(tmpl.data())) die("cannot make a work folder");
    const std::string work = tmpl;
    const std::string container = work + "/container";
    platform::files::makePrivateDirectory(container);
    platform::files::makePrivateDirectory(container + "/tokens");
    SharedGroup::setContainerOverride(container);

    // Two endpoints, each holding a folder Photos: one merged folder.
    std::vector<fakes::ChildProcess> children;
    platform::json::Json list = platform::json::Json::array();
    for (int n = 1; n <= 2; ++n) {
        auto child = fakes::startChild(fake, {"--token", kToken, "--stdin", "--folder", "photos", "Photos"});
        if (!child.error.empty() || child.port.empty()) die("fake: " + (child.error.empty() ? "no port" : child.error));
        const std::string key = "c" + std::to_string(n);
        list.push_back(platform::json::Json(cloudflareAccount(key, n, child.port)));
        platform::json::Json token;
        to_json(token, SharedGroup::Token{kToken, platform::clock().now() + 86400});
        platform::files::atomicWrite(*SharedGroup::tokenFile(key), token.dump(), 0600);
        children.push_back(child);
    }
    platform::files::atomicWrite(SharedGroup::file("accounts.json"), list.dump());

    const std::string source = work + "/source.bin";
    platform::files::atomicWrite(source, std::string(static_cast<std::size_t>(kib) * 1024, 'x'));

    fp::SystemOptions options;
    options.folder = work + "/system";
    options.enumerateAtStart = false;
    options.onViolation = [](const std::string& m) { die("contract: " + m); };
    std::shared_ptr<FileProviderExtension> ext;
    auto system = std::make_unique<fp::System>(fp::Domain{"bench", "Tarrow"}, options,
                                               [&ext](const fp::Domain& d, std::shared_ptr<fp::Manager> m) {
                                                   ext = startWithServices(d, std::move(m));
                                                   return ext;
                                               });
    std::string photos;
    for (const auto& item : system->openFolder(fp::kRootContainerItemIdentifier))
        if (item.filename == "Photos") photos = item.itemIdentifier;
    if (photos.empty() || peer(ext).index().parts(photos).size() != 2) die("Photos is not one merged folder");

    std::printf("%d files of %d KiB into a merged folder, %d in flight, against the fake Cloudflare program\n", files,
                kib, inFlight);

    const std::string loadBefore = loadAverage();
    // ---- directly on the store ----
    auto store = peer(ext).runtime("c1").store;
    const std::string folder = peer(ext).index().parts(photos)[0].second;
    const Usage directUsage = usageNow();
    auto directStart = Clock::now();
    std::vector<double> directEnds;
    if (runDirect)
        directEnds = runAll(files, inFlight, [&](int i) {
            store->upload(source, "direct-" + std::to_string(i) + ".bin", folder, std::nullopt, std::nullopt, {});
        });
    const double direct = secondsSince(directStart);
    const Usage createUsage = usageNow();

    // ---- through the system ----
    std::atomic<int> failed{0};
    const int enumerationsBefore = system->changeEnumerations();
    auto createStart = Clock::now();
    std::vector<double> createEnds;
    if (runExtension)
        createEnds = runAll(files, inFlight, [&](int i) {
            fp::ItemProperties t;
            t.parentItemIdentifier = photos;
            t.filename = "file-" + std::to_string(i) + ".bin";
            t.contentType = platform::uttype::typeForFilename(t.filename);
            t.contentModificationDate = platform::clock().now();
            try {
                system->create(t, source);
            } catch (const std::exception& e) {
                if (failed++ == 0) std::fprintf(stderr, "create failed: %s\n", e.what());
            }
        });
    const double created = secondsSince(createStart);
    const Usage endUsage = usageNow();
    if (failed) die(std::to_string(failed.load()) + " creations failed");

    if (runDirect) printRow("direct", direct, files, sliceRates(directEnds, slices));
    if (runExtension) printRow("extension", created, files, sliceRates(createEnds, slices));
    if (runDirect && runExtension) std::printf("extension / direct: %.2f (goal >= 0.70)\n", direct / created);
    if (runDirect) printUsage("direct", directUsage, createUsage, files);
    if (runExtension) printUsage("extension", createUsage, endUsage, files);
    if (runExtension) {
        // The system's answers to the working-set signals run beside the creations.
        std::printf("working-set change enumerations during the creations: %d\n",
                    system->changeEnumerations() - enumerationsBefore);
    }
    std::printf("load average (1 and 5 min) before: %s, after: %s\n", loadBefore.c_str(), loadAverage().c_str());
    if (runExtension) {
        const auto last = sliceRates(createEnds, slices);
        std::printf("extension's last slice / first slice: %.2f\n", last.back() / last.front());
    }

    system.reset();
    ext.reset();
    for (auto& child : children) {
        ::close(child.in);
        fakes::exitStatus(child.pid);
    }
    std::filesystem::remove_all(work);
    return 0;
}
