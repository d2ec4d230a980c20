#pragma once
// One run of the driver: the container, the system stand-in hosting the
// extension for one domain, and paths of the merged location as a person
// writes them ("/Projects/notes.txt").
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/fileprovider/item.hpp"
#include "platform/fileprovider/system.hpp"
#include "platform/log.hpp"
#include "platform/mutex.hpp"

namespace tarrow {
class FileProviderExtension;
}

namespace tarrow::drive {

struct Globals {
    std::optional<std::string> container;  // the default container when absent
    std::string domain = "tarrow";
};

// Keeps the extension's log lines in memory, so they never mix with what the
// driver prints; `echoErrors` prints error lines as they come.
class LogKeeper : public platform::LogSink {
public:
    explicit LogKeeper(bool echoErrors) : echoErrors_(echoErrors) {}
    void write(const platform::LogLine& line) override;
    std::vector<platform::LogLine> lines();

private:
    const bool echoErrors_;
    platform::Mutex mutex_;
    std::vector<platform::LogLine> lines_ GUARDED_BY(mutex_);
};

class Session {
public:
    // Throws DriveError (no account) when the container or its accounts are
    // missing. `watching`: the system reads the working set at start and the
    // extension's errors are printed as they come; otherwise the session
    // starts once the change feed has read every account, so a command
    // answers from what the accounts hold now.
    explicit Session(const Globals& globals, bool watching = false);
    // Stops the system and the extension (a pending index save is written).
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    platform::fileprovider::System& system() { return *system_; }
    // Ends the fetches under way, on an interrupt as at the end: the
    // extension's own work first (fetch-ahead waiting on a service that
    // stopped answering would hold the end up for its whole time-out), then
    // the system's fetches, waited for.
    void cancelFetches();
    LogKeeper& log() { return *log_; }

    // The item at a path; "/" (or "") is the root. Throws DriveError (not found).
    platform::fileprovider::ItemProperties resolve(const std::string& path);
    // The item at a path, or none when only its last component is missing
    // (the folder above it must be there).
    std::optional<platform::fileprovider::ItemProperties> find(const std::string& path);
    // The folder above a path's last component, and that component.
    std::pair<platform::fileprovider::ItemProperties, std::string> parentOf(const std::string& path);
    // "/Docs/a.txt" from what the system knows of the item's parents.
    std::string pathOf(const platform::fileprovider::ItemIdentifier& identifier);
    // The accounts of the items the command found by path, in order.
    const std::vector<std::string>& accountsInvolved() const { return involved_; }

private:
    std::optional<platform::fileprovider::ItemProperties> child(const platform::fileprovider::ItemIdentifier& folder,
                                                                const std::string& name);

    std::string folder_;
    std::vector<std::string> involved_;
    std::shared_ptr<LogKeeper> log_;
    std::shared_ptr<FileProviderExtension> extension_;
    std::unique_ptr<platform::fileprovider::System> system_;
};

// The components of a path; "." and empty ones dropped.
std::vector<std::string> splitPath(const std::string& path);

}  // namespace tarrow::drive
