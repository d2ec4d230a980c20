// `tarrow-drive watch`: the system follows the working set while the
// extension's change feed runs; every item the system is told about is printed.
#include <signal.h>

#include <cstdio>
#include <ctime>
#include <map>

#include "commands.hpp"
#include "demo_support.hpp"
#include "drive_errors.hpp"
#include "shown_text.hpp"

namespace tarrow::drive {

namespace fp = platform::fileprovider;

namespace {

using Snapshot = std::map<fp::ItemIdentifier, fp::ItemProperties>;

Snapshot snapshot(fp::System& system) {
    Snapshot out;
    for (auto& i : system.replicaItems()) out.emplace(i.itemIdentifier, std::move(i));
    return out;
}

std::string describe(Session& s, const fp::ItemProperties& i) {
    std::string path = shown(s.pathOf(i.itemIdentifier));
    if (i.isFolder()) return path + "/";
    return path + " (" + humanBytes(i.documentSize.value_or(0)) + ")";
}

void print(const char* mark, const std::string& text) {
    std::printf("%s %s\n", mark, text.c_str());
    std::fflush(stdout);
}

// True once SIGINT or SIGTERM came; waits at most `ms` for one.
bool stopAsked(const sigset_t& stops, int ms) {
    timespec wait{ms / 1000, (ms % 1000) * 1000000L};
    return ::sigtimedwait(&stops, nullptr, &wait) > 0;
}

}  // namespace

int watch(const Globals& globals) {
    // Before any thread starts, so only this one takes the stop signals.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);

    Session session(globals, true);
    auto& system = session.system();
    system.waitIdle();
    Snapshot seen = snapshot(system);
    std::size_t errorsSeen = 0;
    print("=", "watching " + count(seen.size(), "item") + "; the feed reads every account every 10 s (Ctrl-C stops)");
    for (const auto& [id, item] : seen)
        if (id != fp::kRootContainerItemIdentifier && id != fp::kTrashContainerItemIdentifier)
            print("=", describe(session, item));

    while (!stopAsked(stops, 250)) {
        auto errors = system.backgroundErrors();
        for (; errorsSeen < errors.size(); ++errorsSeen) print("!", shown(errors[errorsSeen]));
        Snapshot now = snapshot(system);
        for (const auto& [id, item] : now) {
            auto before = seen.find(id);
            if (before == seen.end()) print("+", describe(session, item));
            else if (!(before->second == item)) print("~", describe(session, item));
        }
        for (const auto& [id, item] : seen)
            if (!now.count(id)) print("-", shown(item.filename + " (" + id + ")"));
        seen = std::move(now);
    }
    print("=", "stopped");
    return kOk;
}

}  // namespace tarrow::drive
