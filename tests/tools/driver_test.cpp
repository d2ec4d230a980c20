// The tarrow-drive program against the three fake service programs on
// 127.0.0.1: what a person sees, the bytes, the one-line errors and the exit codes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "backends/google/google_store.hpp"
#include "backends/onedrive/onedrive_api.hpp"
#include "fakes/child_process.hpp"
#include "fakes/fake_server.hpp"
#include "fakes/silent_server.hpp"
#include "platform/files.hpp"
#include "platform/http/http.hpp"
#include "platform/json.hpp"
#include "shared/shared_group.hpp"

namespace tarrow::testing {
namespace {

namespace files = platform::files;
constexpr const char* kToken = "driver-test-token";
constexpr std::size_t kBig = 9 * 1024 * 1024;  // three pieces

struct Ran {
    int exit = -1;
    std::string out;
    std::string err;
};

std::string slurp(const std::string& path) { return files::readFile(path).value_or(""); }

std::size_t lineCount(const std::string& text) {
    std::size_t n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

class Driver : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (std::filesystem::temp_directory_path() / "driver-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        container = dir + "/container";
        ASSERT_TRUE(files::makePrivateDirectory(container));

        std::vector<std::string> googleArgs = {"--token", kToken, "--app-folder", "--file", "report.pdf:300000",
                                               "--file", "big.bin:" + std::to_string(kBig), "--exit-on-eof"};
        googleArgs.insert(googleArgs.end(), googleExtra.begin(), googleExtra.end());
        google = start("fake_google_server", googleArgs);
        onedrive = start("fake_onedrive_server", {"--token", kToken, "--file", "budget.xlsx:1000", "--exit-on-eof"});
        cloudflare = start("fake_cloudflare_server", {"--token", kToken, "--stdin", "--file", "c1", "notes.txt",
                                                      "Cloud notes."});
        ASSERT_FALSE(HasFailure());
        googleBase = "http://127.0.0.1:" + google.port;
        graphBase = "http://127.0.0.1:" + onedrive.port + "/v1.0";
        ::setenv("TARROW_GOOGLE_API", googleBase.c_str(), 1);
        ::setenv("TARROW_GRAPH_API", graphBase.c_str(), 1);

        // The host application's part: each account's top folder, a folder of
        // the same name in two accounts, and the container.
        GoogleStore g = googleStore();
        OneDriveAPI o = oneDriveStore();
        groot = g.ensureRoot(std::nullopt);
        oroot = o.ensureRoot(std::nullopt);
        const std::string local = dir + "/local.txt";
        ASSERT_TRUE(files::atomicWrite(local, "from google"));
        g.upload(local, "g.txt", g.makeFolder("Shared", groot).id, std::nullopt, std::nullopt, {});
        ASSERT_TRUE(files::atomicWrite(local, "from onedrive"));
        o.upload(local, "o.txt", o.makeFolder("Shared", oroot).id, std::nullopt, std::nullopt, {});

        writeAccounts("http://127.0.0.1:" + cloudflare.port);
    }

    // The account list and a token for each; the Cloudflare account's
    // endpoint is `cloudflareAt`.
    void writeAccounts(const std::string& cloudflareAt) {
        SharedGroup::setContainerOverride(container);
        std::vector<SharedGroup::Account> accounts(3);
        accounts[0] = {"g1", "google", "Google Drive", groot, 0, {}, {}, {}};
        accounts[1] = {"o1", "onedrive", "OneDrive", oroot, 1, {}, {}, {}};
        accounts[2] = {"c1", "cloudflare", "Cloudflare", "root", 2, {}, {}, cloudflareAt};
        platform::json::Json list = platform::json::Json::array();
        for (const auto& a : accounts) {
            platform::json::Json j;
            to_json(j, a);
            list.push_back(j);
            platform::json::Json t;
            to_json(t, SharedGroup::Token{kToken, platform::clock().now() + 3600});
            ASSERT_TRUE(files::atomicWrite(*SharedGroup::tokenFile(a.key), t.dump(), 0600));
        }
        ASSERT_TRUE(files::atomicWrite(container + "/accounts.json", list.dump()));
        SharedGroup::setContainerOverride(std::nullopt);
    }

    void TearDown() override {
        for (auto* p : {&google, &onedrive, &cloudflare}) stop(*p);
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    GoogleStore googleStore() const {
        return GoogleStore(GoogleDriveAPI([] { return std::string(kToken); }, [] {}, googleBase),
                           GoogleStore::defaultLimits());
    }
    OneDriveAPI oneDriveStore() const {
        return OneDriveAPI([] { return std::string(kToken); }, [] {}, graphBase, &platform::http::sharedClient());
    }
    // A file with these bytes at the top of the Google account, as a person
    // elsewhere would add it.
    void addToGoogle(const std::string& name, const std::string& bytes) {
        const std::string local = dir + "/upload.tmp";
        ASSERT_TRUE(files::atomicWrite(local, bytes));
        googleStore().upload(local, name, groot, std::nullopt, std::nullopt, {});
        std::filesystem::remove(local);
    }

    fakes::ChildProcess start(const std::string& name, std::vector<std::string> args) {
        auto p = fakes::startChild(fakes::builtProgram(name), std::move(args));
        if (!p.error.empty() || p.port.empty()) ADD_FAILURE() << name << ": " << p.error;
        return p;
    }
    static void stop(fakes::ChildProcess& p) {
        if (p.pid <= 0) return;
        ::kill(p.pid, SIGTERM);
        if (p.in >= 0) ::close(p.in);
        fakes::exitStatus(p.pid);
        p.pid = -1;
    }

    static std::string driverPath() {
        const char* build = std::getenv("TARROW_BUILD_DIR");
        return std::string(build ? build : ".") + "/tarrow-drive";
    }

    // Starts the driver with its output in files; the pid. `inChild` runs in
    // the child just before the driver starts.
    pid_t spawn(std::vector<std::string> args, const std::string& out, const std::string& err,
                const std::function<void()>& inChild = {}) {
        args.insert(args.begin(), driverPath());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = ::fork();
        if (pid == 0) {
            int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int n = ::open("/dev/null", O_RDONLY);
            ::dup2(o, STDOUT_FILENO);
            ::dup2(e, STDERR_FILENO);
            ::dup2(n, STDIN_FILENO);
            if (inChild) inChild();
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        return pid;
    }

    // Runs the driver on the test's container.
    Ran run(std::vector<std::string> args, bool withContainer = true, const std::function<void()>& inChild = {}) {
        if (withContainer) args.insert(args.begin(), {"--container", container});
        const std::string out = dir + "/out", err = dir + "/err";
        Ran r;
        r.exit = fakes::exitStatus(spawn(std::move(args), out, err, inChild));
        r.out = slurp(out);
        r.err = slurp(err);
        return r;
    }

    // Runs the driver with its own temporary folder `tmp` (made here).
    Ran runIn(const std::string& tmp, std::vector<std::string> args) {
        std::filesystem::create_directories(tmp);
        return run(std::move(args), true, [tmp] { ::setenv("TMPDIR", tmp.c_str(), 1); });
    }

    // The names in a folder.
    static std::vector<std::string> namesIn(const std::string& folder) {
        std::vector<std::string> out;
        std::error_code ec;
        for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
            out.push_back(it->path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    std::vector<std::string> googleExtra;  // more options for the Google fake
    std::string dir;
    std::string container;
    std::string googleBase, graphBase, groot, oroot;
    fakes::ChildProcess google, onedrive, cloudflare;
};

TEST_F(Driver, ListsReadsAndCopiesOutOfTheMergedLocation) {
    auto top = run({"ls", "/"});
    ASSERT_EQ(top.exit, 0) << top.err;
    EXPECT_EQ(top.err, "");
    // One "Shared" for the two accounts' folders, and every account's files.
    EXPECT_EQ(top.out.find("Shared/"), top.out.rfind("Shared/")) << top.out;
    for (const char* name : {"Shared/", "report.pdf", "big.bin", "budget.xlsx", "notes.txt"})
        EXPECT_NE(top.out.find(name), std::string::npos) << name << " in\n" << top.out;

    auto shared = run({"ls", "Shared"});
    EXPECT_NE(shared.out.find("g1"), std::string::npos) << shared.out;
    EXPECT_NE(shared.out.find("g.txt"), std::string::npos) << shared.out;
    EXPECT_NE(shared.out.find("o.txt"), std::string::npos) << shared.out;

    auto stat = run({"stat", "/budget.xlsx"});
    EXPECT_NE(stat.out.find("account    o1 (OneDrive)"), std::string::npos) << stat.out;
    EXPECT_NE(stat.out.find("1000 bytes"), std::string::npos) << stat.out;

    EXPECT_EQ(run({"cat", "/notes.txt"}).out, "Cloud notes.");
    EXPECT_EQ(run({"cat", "/Shared/o.txt"}).out, "from onedrive");

    // Whole through cat, in pieces through get: the same bytes as the service holds.
    const std::string expected = fakes::patternBytes(kBig, 2);
    auto whole = run({"cat", "/big.bin"});
    EXPECT_TRUE(whole.out == expected) << whole.out.size() << " bytes";
    auto copied = run({"get", "/big.bin", dir});
    ASSERT_EQ(copied.exit, 0) << copied.err;
    EXPECT_TRUE(slurp(dir + "/big.bin") == expected);
    EXPECT_FALSE(files::exists(dir + "/big.bin.part"));
    // Not a terminal: plain progress lines, the last at 100%.
    EXPECT_NE(copied.err.find("get big.bin: 100% (9.0 MiB of 9.0 MiB)\n"), std::string::npos) << copied.err;
}

TEST_F(Driver, CopiesFilesInAndSaysWhichAccountTookThem) {
    const std::string small = dir + "/plan.txt", big = dir + "/video.bin";
    ASSERT_TRUE(files::atomicWrite(small, "the plan"));
    ASSERT_TRUE(files::atomicWrite(big, fakes::patternBytes(5 * 1024 * 1024, 7)));

    auto put = run({"put", small, "/Shared"});
    ASSERT_EQ(put.exit, 0) << put.err;
    auto at = put.out.find("in account ");
    ASSERT_NE(at, std::string::npos) << put.out;
    EXPECT_EQ(put.out.rfind("/Shared/plan.txt: 8 B in account ", 0), 0u) << put.out;
    const std::string account = put.out.substr(at + 11, 2);
    EXPECT_NE(run({"stat", "/Shared/plan.txt"}).out.find("account    " + account), std::string::npos);
    EXPECT_EQ(run({"cat", "/Shared/plan.txt"}).out, "the plan");

    auto made = run({"mkdir", "/Films"});
    ASSERT_EQ(made.exit, 0) << made.err;
    auto video = run({"put", big, "/Films/clip.bin"});
    ASSERT_EQ(video.exit, 0) << video.err;
    EXPECT_NE(video.err.find("put clip.bin: 100% (5.0 MiB of 5.0 MiB)\n"), std::string::npos) << video.err;
    EXPECT_TRUE(run({"cat", "/Films/clip.bin"}).out == fakes::patternBytes(5 * 1024 * 1024, 7));

    // Nothing is replaced, and a missing local file is not found.
    auto again = run({"put", small, "/Shared/plan.txt"});
    EXPECT_EQ(again.exit, 1);
    EXPECT_EQ(again.err, "tarrow-drive put " + small + " /Shared/plan.txt: /Shared/plan.txt is there already\n");
    EXPECT_EQ(run({"put", dir + "/none.txt", "/Shared"}).exit, 3);
    EXPECT_EQ(run({"mkdir", "/Nowhere/Films"}).exit, 3);
}

TEST_F(Driver, DeletesIntoRecentlyDeletedAndPutsBack) {
    auto gone = run({"rm", "/Shared/g.txt"});
    ASSERT_EQ(gone.exit, 0) << gone.err;
    ASSERT_EQ(gone.out.rfind("/Shared/g.txt: in Recently Deleted as g1:", 0), 0u) << gone.out;
    const std::string id = gone.out.substr(gone.out.find("g1:"), gone.out.size() - gone.out.find("g1:") - 1);
    EXPECT_EQ(run({"ls", "/Shared"}).out.find("g.txt"), std::string::npos);

    // It waits in its account's bin, listed in Recently Deleted; nothing
    // claims an empty bin.
    auto listed = run({"trash"});
    EXPECT_EQ(listed.out.rfind("Recently Deleted: 1 item\n  " + id, 0), 0u) << listed.out;
    EXPECT_NE(listed.out.find("/Shared/g.txt  11 B"), std::string::npos) << listed.out;

    auto back = run({"restore", id});
    ASSERT_EQ(back.exit, 0) << back.err;
    EXPECT_EQ(back.out, id + ": restored to /Shared/g.txt\n");
    EXPECT_EQ(run({"cat", "/Shared/g.txt"}).out, "from google");
    EXPECT_NE(run({"trash"}).out.find("Recently Deleted: 0 items"), std::string::npos);

    EXPECT_EQ(run({"restore", id}).exit, 3);
    EXPECT_EQ(run({"rm", "/Shared/none.txt"}).exit, 3);
}

// A folder the move itself made in a second account is a part of the merged
// folder from then on: deleting the folder records that part too, so the put
// back brings the moved file with it.
TEST_F(Driver, DeletesAndPutsBackAFolderThatAMoveMadeInASecondAccount) {
    ASSERT_EQ(run({"mkdir", "/Mixed"}).exit, 0);
    ASSERT_NE(run({"stat", "/Mixed"}).out.find("account    g1"), std::string::npos);
    auto moved = run({"mv", "/budget.xlsx", "/Mixed"});
    ASSERT_EQ(moved.exit, 0) << moved.err;

    auto gone = run({"rm", "/Mixed"});
    ASSERT_EQ(gone.exit, 0) << gone.err;
    const auto at = gone.out.find("g1:");
    ASSERT_NE(at, std::string::npos) << gone.out;
    const std::string id = gone.out.substr(at, gone.out.size() - at - 1);
    auto deleted = platform::json::parse(slurp(container + "/deleted.json"));
    ASSERT_TRUE(deleted && deleted->size() == 1u) << slurp(container + "/deleted.json");
    EXPECT_EQ((*deleted)[0]["parts"].size(), 2u) << deleted->dump();

    auto back = run({"restore", id});
    ASSERT_EQ(back.exit, 0) << back.err;
    EXPECT_NE(run({"ls", "/Mixed"}).out.find("budget.xlsx"), std::string::npos);
    EXPECT_EQ(run({"cat", "/Mixed/budget.xlsx"}).exit, 0);
}

// With "deleted.json" unwritable (a full disk), rm fails and the file stays.
TEST_F(Driver, ADeletionThatCannotBeRecordedFailsAndKeepsTheFile) {
    ASSERT_TRUE(std::filesystem::create_directory(container + "/deleted.json"));
    auto gone = run({"rm", "/Shared/g.txt"});
    EXPECT_EQ(gone.exit, 1);
    EXPECT_EQ(gone.out, "");
    EXPECT_EQ(gone.err,
              "tarrow-drive rm /Shared/g.txt: nothing deleted: its Recently Deleted record could not be written to "
              "\"deleted.json\" in the container: Is a directory\n");
    EXPECT_EQ(run({"cat", "/Shared/g.txt"}).out, "from google");
}

TEST_F(Driver, RenamesAndMoves) {
    auto renamed = run({"mv", "/Shared/g.txt", "/Shared/from google.txt"});
    ASSERT_EQ(renamed.exit, 0) << renamed.err;
    EXPECT_EQ(renamed.out, "/Shared/g.txt -> /Shared/from google.txt\n");
    EXPECT_EQ(run({"cat", "/Shared/from google.txt"}).out, "from google");

    ASSERT_EQ(run({"mkdir", "/Kept"}).exit, 0);
    auto moved = run({"mv", "/Shared/from google.txt", "/Kept"});
    ASSERT_EQ(moved.exit, 0) << moved.err;
    EXPECT_EQ(moved.out, "/Shared/from google.txt -> /Kept/from google.txt\n");
    EXPECT_EQ(run({"cat", "/Kept/from google.txt"}).out, "from google");
    EXPECT_EQ(run({"ls", "/Shared"}).out.find("google"), std::string::npos);

    // Onto a name that is taken, or from nowhere: nothing moves.
    EXPECT_EQ(run({"mv", "/Kept/from google.txt", "/Shared/o.txt"}).exit, 1);
    EXPECT_EQ(run({"mv", "/Shared/none.txt", "/Kept"}).exit, 3);
    EXPECT_EQ(run({"cat", "/Kept/from google.txt"}).exit, 0);
}

TEST_F(Driver, RunsFinderActions) {
    // The mark stays with the location; this run's copies end with it.
    auto kept = run({"keep", "/report.pdf"});
    ASSERT_EQ(kept.exit, 0) << kept.err;
    EXPECT_EQ(kept.out.rfind("/report.pdf: marked to keep on this computer (a driver run keeps no copy", 0), 0u)
        << kept.out;
    EXPECT_NE(run({"ls", "/report.pdf"}).out.find("kept report.pdf"), std::string::npos);
    EXPECT_EQ(run({"unkeep", "/report.pdf"}).exit, 0);
    EXPECT_EQ(run({"ls", "/report.pdf"}).out.find("kept"), std::string::npos);

    auto show = run({"action", "show-onedrive", "/report.pdf"});
    EXPECT_EQ(show.exit, 0) << show.err;
    EXPECT_NE(show.out.find("asked the app to open https://drive.google.com/"), std::string::npos) << show.out;

    auto back = run({"action", "return-original", "/report.pdf", "/budget.xlsx"});
    EXPECT_EQ(back.out, "asked the app to return 2 items\n");
    auto asked = platform::json::parse(slurp(container + "/return-request.json"));
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->size(), 2u);
}

TEST_F(Driver, FailsWithOneLineAndAnExitCodePerKindOfFailure) {
    const std::string empty = dir + "/empty";
    ASSERT_TRUE(files::makePrivateDirectory(empty));
    struct Case {
        std::vector<std::string> args;
        bool withContainer;
        int exit;
        std::string says;
    };
    const std::vector<Case> cases = {
        {{"cat", "/nothing.txt"}, true, 3, "no such item: /nothing.txt"},
        {{"ls", "/Nowhere/deeper"}, true, 3, "no such folder: /Nowhere"},
        {{"get", "/Shared", dir}, true, 1, "/Shared is a folder"},
        {{"restore", "g1:gone"}, true, 3, "no Recently Deleted item g1:gone"},
        {{"action", "show-google", "/notes.txt"}, true, 3, "no such item"},  // its account has no web pages
        {{"action", "shred", "/notes.txt"}, true, 1, "no action com.quillfen.tarrow.action.shred"},
        {{"--container", dir + "/missing", "ls"}, false, 4, "no container at " + dir + "/missing"},
        {{"--container", empty, "ls"}, false, 4, "accounts.json is missing"},
        {{"ls", "/a", "/b"}, true, 2, "usage: tarrow-drive ls [PATH]"},
        {{"frobnicate"}, true, 2, "unknown command frobnicate"},
    };
    for (const auto& c : cases) {
        std::string line;
        for (const auto& a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        auto r = run(c.args, c.withContainer);
        EXPECT_EQ(r.exit, c.exit);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        if (c.exit != 2) {
            EXPECT_EQ(lineCount(r.err), 1u) << r.err;
        }
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(Driver, AServiceThatIsDownIsOffline) {
    ASSERT_EQ(run({"cat", "/notes.txt"}).exit, 0);
    stop(cloudflare);
    auto r = run({"cat", "/notes.txt"});
    EXPECT_EQ(r.exit, 5);
    EXPECT_EQ(r.err, "tarrow-drive cat /notes.txt: the service of account c1 (Cloudflare) cannot be reached\n");
    // The other accounts still answer.
    EXPECT_EQ(run({"cat", "/Shared/g.txt"}).out, "from google");
}

// A service that takes every request and never answers holds up no command
// for long: each names the late account and answers from what it has, the
// other accounts' files read as ever, and a read in the silent account fails
// after one idle time-out.
TEST_F(Driver, AnAccountThatStopsAnsweringHoldsUpNoCommand) {
    constexpr double kIdle = 5;       // each run's idle time-out (60 s scaled), longer than the wait
    constexpr double kPatience = 2;   // what a command waits for the first feed pass
    constexpr double kSlack = 3;      // start and end of a run, a sanitizer build
    ASSERT_EQ(run({"ls", "/"}).exit, 0);  // every account read once
    fakes::SilentServer silent;
    struct Case {
        std::string account;
        std::string variable;  // the service address it takes, or none: its endpoint
        std::string address;
        std::string ownFile, otherFile;
        std::size_t otherSize;
    };
    const std::vector<Case> cases = {
        {"g1 (Google Drive)", "TARROW_GOOGLE_API", silent.baseUrl(), "/report.pdf", "/notes.txt", 12},
        {"o1 (OneDrive)", "TARROW_GRAPH_API", silent.baseUrl() + "/v1.0", "/budget.xlsx", "/report.pdf", 300000},
        {"c1 (Cloudflare)", "", "", "/notes.txt", "/budget.xlsx", 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.account);
        if (c.variable.empty()) writeAccounts(silent.baseUrl());
        auto timed = [&](std::vector<std::string> args) {
            const auto started = std::chrono::steady_clock::now();
            auto r = run(args, true, [&] {
                ::setenv("TARROW_TIMEOUT_SCALE", std::to_string(kIdle / 60).c_str(), 1);
                if (!c.variable.empty()) ::setenv(c.variable.c_str(), c.address.c_str(), 1);
            });
            return std::pair{r, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count()};
        };
        const std::string late = "tarrow-drive: account " + c.account + " has not answered";

        auto [top, listing] = timed({"ls", "/"});
        EXPECT_EQ(top.exit, 0) << top.err;
        EXPECT_LT(listing, kPatience + kSlack);
        EXPECT_EQ(top.err.rfind(late, 0), 0u) << top.err;
        EXPECT_EQ(lineCount(top.err), 1u) << top.err;
        for (const char* name : {"Shared/", "report.pdf", "budget.xlsx", "notes.txt"})
            EXPECT_NE(top.out.find(name), std::string::npos) << name << " in\n" << top.out;

        auto [other, reading] = timed({"cat", c.otherFile});
        EXPECT_EQ(other.exit, 0) << other.err;
        EXPECT_EQ(other.out.size(), c.otherSize);
        EXPECT_LT(reading, kPatience + kSlack);
        EXPECT_EQ(other.err.rfind(late, 0), 0u) << other.err;

        // Its own file is still asked for, and given up after one idle time-out.
        auto [own, failing] = timed({"cat", c.ownFile});
        EXPECT_EQ(own.exit, 5) << own.err;
        EXPECT_NE(own.err.find(late), std::string::npos) << own.err;
        EXPECT_NE(own.err.find("the service of account " + c.account + " cannot be reached"), std::string::npos)
            << own.err;
        EXPECT_LT(failing, kPatience + kIdle + kSlack);

        if (c.variable.empty()) writeAccounts("http://127.0.0.1:" + cloudflare.port);
        auto again = run({"ls", "/"});
        EXPECT_EQ(again.exit, 0);
        EXPECT_EQ(again.err, "");
    }
}

TEST_F(Driver, WatchPrintsTheWorkingSetAndStopsOnInterrupt) {
    const std::string out = dir + "/watch.out", err = dir + "/watch.err";
    pid_t pid = spawn({"--container", container, "watch"}, out, err);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (slurp(out).find("/report.pdf") == std::string::npos && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ::kill(pid, SIGINT);
    EXPECT_EQ(fakes::exitStatus(pid), 0) << slurp(err);
    auto said = slurp(out);
    // At start, or once the feed has read the account.
    EXPECT_NE(said.find(" /report.pdf (293.0 KiB)\n"), std::string::npos) << said;
    EXPECT_NE(said.find("= stopped"), std::string::npos) << said;
}


TEST_F(Driver, PrintsItsVersion) {
    auto r = run({"--version"}, false);
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.out, std::string("tarrow-drive ") + TARROW_VERSION + "\n");
}

// Each command is a new process that answers at once; what changed in an
// account meanwhile shows without `watch` having run.
TEST_F(Driver, CommandsSeeWhatChangedInTheAccountsMeanwhile) {
    ASSERT_EQ(run({"ls", "/"}).out.find("later.txt"), std::string::npos);  // the feed's cursor is taken
    addToGoogle("later.txt", "added elsewhere");
    EXPECT_NE(run({"ls", "/"}).out.find("later.txt"), std::string::npos);
    auto read = run({"cat", "/later.txt"});
    EXPECT_EQ(read.exit, 0) << read.err;
    EXPECT_EQ(read.out, "added elsewhere");
}

TEST_F(Driver, NamesFromAServiceAreEscapedWhereverTheyArePrinted) {
    // A title-setting sequence, a forged line, a reversed extension, and
    // one big enough to show progress.
    addToGoogle("\x1b]0;owned\x07.txt", "osc");
    addToGoogle("two\nlines.txt", "nl");
    addToGoogle("gpj\xe2\x80\xae.exe", "bidi");
    addToGoogle("\x1b[2Jwide.bin", std::string(4u << 20, 'w'));
    auto raw = [](const std::string& text) {
        return text.find('\x1b') != std::string::npos || text.find('\x07') != std::string::npos ||
               text.find("\xe2\x80\xae") != std::string::npos;
    };
    const std::string osc = "\\x1B]0;owned\\x07.txt";
    auto listed = run({"ls", "/"});
    EXPECT_FALSE(raw(listed.out)) << listed.out;
    EXPECT_NE(listed.out.find(osc + "\n"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("two\\nlines.txt\n"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("gpj\\u202E.exe\n"), std::string::npos) << listed.out;
    EXPECT_EQ(lineCount(listed.out), 9u) << listed.out;  // one line per item

    const std::string at = dir + "/wide.bin";
    const std::vector<std::vector<std::string>> commands = {
        {"stat", "/\x1b]0;owned\x07.txt"},
        {"get", "/\x1b[2Jwide.bin", at},
        {"rm", "/two\nlines.txt"},
        {"trash"},
        {"cat", "/none\x1b[31m.txt"},  // the error line
    };
    for (const auto& c : commands) {
        SCOPED_TRACE(c[0]);
        auto r = run(c);
        EXPECT_FALSE(raw(r.out) || raw(r.err)) << r.out << r.err;
    }
    EXPECT_NE(run({"trash"}).out.find("two\\nlines.txt"), std::string::npos);

    const std::string out = dir + "/watch.out", err = dir + "/watch.err";
    pid_t pid = spawn({"--container", container, "watch"}, out, err);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (slurp(out).find("owned") == std::string::npos && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ::kill(pid, SIGINT);
    EXPECT_EQ(fakes::exitStatus(pid), 0) << slurp(err);
    EXPECT_NE(slurp(out).find("/" + osc), std::string::npos) << slurp(out);
    EXPECT_FALSE(raw(slurp(out))) << slurp(out);
}

TEST_F(Driver, GetWritesItsCopyBesideDestWithoutFollowingLinks) {
    const std::string out = dir + "/copies";
    ASSERT_TRUE(files::makePrivateDirectory(out));
    // A link standing where a fixed partial name would be, aimed at a file of the user's.
    const std::string victim = dir + "/victim.txt";
    ASSERT_TRUE(files::atomicWrite(victim, "keep me"));
    ASSERT_EQ(::symlink(victim.c_str(), (out + "/notes.txt.part").c_str()), 0);

    auto first = run({"get", "/notes.txt", out + "/"});
    ASSERT_EQ(first.exit, 0) << first.err;
    EXPECT_EQ(first.out, out + "/notes.txt: 12 B\n");
    EXPECT_EQ(slurp(out + "/notes.txt"), "Cloud notes.");
    EXPECT_EQ(slurp(victim), "keep me");

    // Onto a file that is there: replaced, and said so.
    ASSERT_TRUE(files::atomicWrite(out + "/mine.txt", "older"));
    auto again = run({"get", "/notes.txt", out + "/mine.txt"});
    ASSERT_EQ(again.exit, 0) << again.err;
    EXPECT_EQ(again.out, out + "/mine.txt: 12 B (replaced the file that was there)\n");
    EXPECT_EQ(slurp(out + "/mine.txt"), "Cloud notes.");
    EXPECT_EQ(namesIn(out), (std::vector<std::string>{"mine.txt", "notes.txt", "notes.txt.part"}));
}

// A name as long as a folder entry may be, in one-byte and in two-byte
// characters: the partial copy beside it still fits.
TEST_F(Driver, GetWritesADestWhoseNameIsAsLongAsAnyName) {
    const std::string out = dir + "/copies";
    ASSERT_TRUE(files::makePrivateDirectory(out));
    std::string accented;
    while (accented.size() < 250) accented += "\xc3\xa9";  // é
    for (const std::string& name : {std::string(251, 'n') + ".txt", accented + "e.txt"}) {
        ASSERT_EQ(name.size(), 255u);
        auto r = run({"get", "/notes.txt", out + "/" + name});
        EXPECT_EQ(r.exit, 0) << r.err;
        EXPECT_EQ(slurp(out + "/" + name), "Cloud notes.");
        EXPECT_EQ(namesIn(out), std::vector<std::string>{name});
        std::filesystem::remove(out + "/" + name);
    }
}

// A dead run's leftovers are the user's own, named with its pid; a later run
// removes those and nothing else.
TEST_F(Driver, ALaterRunRemovesWhatDeadRunsLeft) {
    pid_t dead = ::fork();
    if (dead == 0) ::_exit(0);
    ASSERT_EQ(fakes::exitStatus(dead), 0);
    const std::string deadPid = std::to_string(dead), livePid = std::to_string(::getpid());
    const std::string tmp = dir + "/tmp", out = dir + "/copies";
    for (const auto& folder : {tmp + "/tarrow-drive-" + deadPid + "-aB3xYz", tmp + "/tarrow-drive-" + livePid + "-aB3xYz",
                               tmp + "/tarrow-drive-other"}) {
        std::filesystem::create_directories(folder + "/replica");
        ASSERT_TRUE(files::atomicWrite(folder + "/replica/c1", "copy"));
    }
    std::filesystem::create_directories(out);
    const std::string victim = dir + "/victim.txt";
    ASSERT_TRUE(files::atomicWrite(victim, "keep me"));
    ASSERT_TRUE(files::atomicWrite(out + "/n.txt." + deadPid + "-q1W2e3.part", "partial"));
    ASSERT_TRUE(files::atomicWrite(out + "/n.txt." + livePid + "-q1W2e3.part", "partial"));
    ASSERT_EQ(::symlink(victim.c_str(), (out + "/n.txt." + deadPid + "-zzzzzz.part").c_str()), 0);

    auto r = runIn(tmp, {"get", "/notes.txt", out + "/n.txt"});
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(namesIn(tmp), (std::vector<std::string>{"tarrow-drive-" + livePid + "-aB3xYz", "tarrow-drive-other"}));
    std::vector<std::string> left = {"n.txt", "n.txt." + deadPid + "-zzzzzz.part", "n.txt." + livePid + "-q1W2e3.part"};
    std::sort(left.begin(), left.end());
    EXPECT_EQ(namesIn(out), left);
    EXPECT_EQ(slurp(victim), "keep me");
}

// Runs killed while sending left "sending" entries in the upload journal: a
// later run files the one whose file reached an account as sent there and
// drops the other.
TEST_F(Driver, ALaterRunSettlesWhatKilledSendersLeftInTheJournal) {
    pid_t dead = ::fork();
    if (dead == 0) ::_exit(0);
    ASSERT_EQ(fakes::exitStatus(dead), 0);
    const std::string sending = "{\"sending\":true,\"pid\":" + std::to_string(dead) + ",\"at\":";
    const std::string journal = container + "/uploads.json";
    ASSERT_TRUE(files::atomicWrite(journal, "{\"id:a\":" + sending + "1000},\"file:/report.pdf|300000|-\":" + sending +
                                                "1000},\"id:b\":" + sending + "1001},\"file:/none.txt|3|-\":" +
                                                sending + "1001}}\n"));
    auto r = run({"ls", "/"});
    ASSERT_EQ(r.exit, 0) << r.err;

    // The file is a log of objects, a later key winning.
    platform::json::Json now = platform::json::Json::object();
    const std::string text = slurp(journal);
    for (std::size_t at = 0; at < text.size();) {
        auto end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        auto line = platform::json::parse(text.substr(at, end - at));
        at = end + 1;
        ASSERT_TRUE(line && line->is_object()) << text;
        for (auto it = line->begin(); it != line->end(); ++it) {
            if (it.value().is_null()) now.erase(it.key());
            else now[it.key()] = it.value();
        }
    }
    EXPECT_FALSE(now.contains("id:b")) << now.dump();
    EXPECT_FALSE(now.contains("file:/none.txt|3|-")) << now.dump();
    for (const auto& key : {"id:a", "file:/report.pdf|300000|-"}) {
        ASSERT_TRUE(now.contains(key)) << now.dump();
        EXPECT_EQ(now[key]["sending"], false);
        EXPECT_EQ(now[key]["account"], "g1");
        EXPECT_EQ(now[key]["into"], groot);
    }
}

// With slow media a transfer is sure to be under way when it is interrupted.
class DriverSlowMedia : public Driver {
protected:
    DriverSlowMedia() { googleExtra = {"--media-latency-ms", "3000"}; }
};

TEST_F(DriverSlowMedia, AnInterruptedCopyLeavesNothingBehind) {
    const std::string tmp = dir + "/tmp", out = dir + "/copies";
    std::filesystem::create_directories(tmp);
    std::filesystem::create_directories(out);
    pid_t pid = spawn({"--container", container, "get", "/big.bin", out + "/big.bin"}, dir + "/get.out",
                      dir + "/get.err", [tmp] { ::setenv("TMPDIR", tmp.c_str(), 1); });
    // The partial copy is made just before the first piece is asked for.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (namesIn(out).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_FALSE(namesIn(out).empty());
    ASSERT_FALSE(namesIn(tmp).empty());
    ::kill(pid, SIGINT);
    EXPECT_EQ(fakes::exitStatus(pid), 128 + SIGINT) << slurp(dir + "/get.err");
    EXPECT_EQ(namesIn(out), std::vector<std::string>{});
    EXPECT_EQ(namesIn(tmp), std::vector<std::string>{});
}

// Paced pieces: an interrupt meets pieces of the file and fetch-ahead of its
// folder under way, or between them, as the moment falls.
class DriverPacedMedia : public Driver {
protected:
    DriverPacedMedia() { googleExtra = {"--media-latency-ms", "40", "--media-rate-mib-s", "6"}; }
};

TEST_F(DriverPacedMedia, AnInterruptAtAnyMomentOfACopyEndsItAndLeavesNothing) {
    const std::string content(6 * 4 * 1024 * 1024, 'p');
    addToGoogle("long.bin", content);
    const std::string tmp = dir + "/tmp", out = dir + "/copies";
    std::filesystem::create_directories(tmp);
    std::filesystem::create_directories(out);
    int cut = 0;
    const int rounds = 14;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        const int sig = round % 2 ? SIGTERM : SIGINT;
        pid_t pid = spawn({"--container", container, "get", "/long.bin", out + "/long.bin"}, dir + "/get.out",
                          dir + "/get.err", [tmp] { ::setenv("TMPDIR", tmp.c_str(), 1); });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (namesIn(out).empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // Moments spread over the copy's pieces.
        std::this_thread::sleep_for(std::chrono::milliseconds(round * 29 % 400));
        ::kill(pid, sig);
        const int exit = fakes::exitStatus(pid);
        const auto left = namesIn(out);
        // A signal that came after DEST was in place finds the copy done: it
        // stays, whole, and no partial file is beside it.
        if (left == std::vector<std::string>{"long.bin"}) {
            EXPECT_TRUE(exit == 0 || exit == 128 + sig) << exit << slurp(dir + "/get.err");
            EXPECT_EQ(slurp(out + "/long.bin"), content);
            std::filesystem::remove(out + "/long.bin");
        } else {
            ++cut;
            EXPECT_EQ(exit, 128 + sig) << slurp(dir + "/get.err");
            EXPECT_EQ(left, std::vector<std::string>{}) << slurp(dir + "/get.err") << slurp(dir + "/get.out");
        }
        EXPECT_EQ(namesIn(tmp), std::vector<std::string>{});
        if (HasFailure()) break;
    }
    // Most signals must land inside the copy, or the test shows nothing.
    if (!HasFailure()) {
        EXPECT_GE(cut, rounds / 2);
    }
}

// A temporary folder that cannot take the system's copy: here a file size
// limit stands in for a full disk.
TEST_F(Driver, AFullTemporaryFolderFailsTheCopyWithItsReason) {
    auto r = run({"get", "/big.bin", dir + "/big.bin"}, true, [] {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{6 << 20, 6 << 20};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    });
    EXPECT_EQ(r.exit, 1) << r.err;
    EXPECT_NE(r.err.find("File too large"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("contract"), std::string::npos) << r.err;
    EXPECT_EQ(namesIn(dir).size(), 4u);  // container, out, err, local.txt: no partial copy
}

// A temporary folder that cannot take the system's copy of SRC (a file size
// limit stands in for a full disk) is named as what failed; SRC is fine.
TEST_F(Driver, AFullTemporaryFolderFailsAPutNamingTheFolder) {
    const std::string src = dir + "/nine.bin";
    ASSERT_TRUE(files::atomicWrite(src, std::string(kBig, 'n')));
    const std::string tmp = dir + "/tmp";
    std::filesystem::create_directories(tmp);
    auto r = run({"put", src, "/"}, true, [tmp] {
        ::setenv("TMPDIR", tmp.c_str(), 1);
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{6 << 20, 6 << 20};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    });
    EXPECT_EQ(r.exit, 1) << r.err;
    EXPECT_EQ(r.err.find("cannot read"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("into the temporary folder " + tmp + "/tarrow-drive-"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(": File too large"), std::string::npos) << r.err;
    EXPECT_EQ(lineCount(r.err), 1u) << r.err;
}

TEST_F(Driver, FailuresSayWhatHappenedAndToWhichAccount) {
    // A folder only OneDrive holds, with a folder inside it.
    auto o = oneDriveStore();
    o.makeFolder("Deep", o.makeFolder("Solo", oroot).id);
    ASSERT_EQ(run({"ls", "/Solo/Deep"}).exit, 0);

    struct Case {
        std::string title;
        std::function<void()> before;
        std::vector<std::string> args;
        int exit;
        std::string says;
        std::string late = "";  // the account whose feed the command did not wait for
    };
    const std::string local = dir + "/local.txt";
    const std::vector<Case> cases = {
        {"a move the service refuses", [] {}, {"mv", "/Solo", "/Solo/Deep"}, 1,
         "the service of account o1 (OneDrive) refused it: other (HTTP 400"},
        {"paused uploads", [&] { ASSERT_TRUE(files::atomicWrite(container + "/uploads-paused.txt", "on battery")); },
         {"put", local, "/Solo"}, 1, "uploads are paused (\"uploads-paused.txt\" in the container: on battery)"},
        {"a partial copy that cannot be made", [] {}, {"get", "/notes.txt", dir + "/none/n.txt"}, 1,
         "cannot write in " + dir + "/none: No such file or directory"},
        {"a token the service refuses",
         [&] {
             platform::json::Json t;
             to_json(t, SharedGroup::Token{"stale", platform::clock().now() + 3600});
             ASSERT_TRUE(files::atomicWrite(container + "/tokens/o1.json", t.dump(), 0600));
         },
         // Its feed waits for a renewal nobody gives: the command goes on without it.
         {"cat", "/budget.xlsx"}, 4, "account o1 (OneDrive) is not signed in", "o1 (OneDrive)"},
        {"a damaged account list", [&] { ASSERT_TRUE(files::atomicWrite(container + "/accounts.json", "[{\"key\":")); },
         {"ls"}, 4, "accounts.json is damaged"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        c.before();
        auto r = run(c.args);
        EXPECT_EQ(r.exit, c.exit) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        if (!c.late.empty()) {
            EXPECT_EQ(r.err.rfind("tarrow-drive: account " + c.late + " has not answered yet", 0), 0u) << r.err;
        }
        EXPECT_EQ(lineCount(r.err), c.late.empty() ? 1u : 2u) << r.err;
    }
}

// A new item has no account until one takes it: when the account chosen for
// it cannot be reached, the failure names that account.
TEST_F(Driver, APutToAnUnreachableAccountNamesIt) {
    const std::string local = dir + "/local.txt";
    auto first = run({"put", local, "/first.txt"});
    ASSERT_EQ(first.exit, 0) << first.err;
    struct Account {
        std::string key, label;
        fakes::ChildProcess* service;
    };
    const std::vector<Account> accounts{
        {"g1", "Google Drive", &google}, {"o1", "OneDrive", &onedrive}, {"c1", "Cloudflare", &cloudflare}};
    const Account* chosen = nullptr;
    for (const auto& a : accounts)
        if (first.out.find("in account " + a.key + " ") != std::string::npos) chosen = &a;
    ASSERT_NE(chosen, nullptr) << first.out;
    stop(*chosen->service);

    auto r = run({"put", local, "/second.txt"});
    EXPECT_EQ(r.exit, 5) << r.err;
    EXPECT_NE(r.err.find("the service of account " + chosen->key + " (" + chosen->label + ") cannot be reached"),
              std::string::npos)
        << r.err;
}

// A file of any size costs cat the same memory: the peak of a run that reads
// 48 MiB stays near that of one that reads nothing.
TEST_F(Driver, CatStreams) {
    constexpr std::size_t kLarge = 48u << 20;
    addToGoogle("large.bin", std::string(kLarge, 'L'));
    auto peak = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"--container", container});
        pid_t pid = spawn(args, dir + "/peak.out", dir + "/peak.err");
        int status = 0;
        rusage usage{};
        EXPECT_EQ(::wait4(pid, &status, 0, &usage), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << slurp(dir + "/peak.err");
        return usage.ru_maxrss;  // KiB
    };
    const long idle = peak({"ls", "/"});
    const long reading = peak({"cat", "/large.bin"});
    EXPECT_EQ(files::fileSize(dir + "/peak.out").value_or(0), kLarge);
    // Never the whole file at once (holding it cost 2.7 times its size); the
    // bound leaves room for a sanitizer's own keep of freed slices.
    EXPECT_LT(reading - idle, static_cast<long>(kLarge / 1024)) << "ls " << idle << " KiB, cat " << reading << " KiB";
}

TEST_F(Driver, WatchPrintsTheFeedsErrorsFromItsStart) {
    stop(cloudflare);
    const std::string out = dir + "/watch.out", err = dir + "/watch.err";
    pid_t pid = spawn({"--container", container, "watch"}, out, err);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (slurp(err).find("! change feed c1: ") == std::string::npos && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ::kill(pid, SIGINT);
    EXPECT_EQ(fakes::exitStatus(pid), 0) << slurp(err);
    EXPECT_NE(slurp(err).find("! change feed c1: "), std::string::npos) << slurp(err);
}

}  // namespace
}  // namespace tarrow::testing
