// Serves a fake Graph drive on 127.0.0.1 for process-level tests and demos.
// Prints the port as the first line of stdout (the service root is
// http://127.0.0.1:<port>/v1.0), then serves until SIGINT or SIGTERM (or
// until stdin closes, with --exit-on-eof).
//
//   fake_onedrive_server [--token TOKEN | --token-file PATH] [--page-size N] [--ignore-range]
//                        [--file NAME:BYTES]... [--exit-on-eof]
//
// --file adds a file of pattern bytes to the app folder.
#include <cstdlib>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "fakes/fake_onedrive.hpp"
#include "fakes/fake_program.hpp"

namespace {

int usage(const std::string& why) {
    std::cerr << "fake_onedrive_server: " << why << "\n"
              << "usage: fake_onedrive_server [--token TOKEN | --token-file PATH] [--page-size N] [--ignore-range]\n"
              << "                            [--file NAME:BYTES]... [--exit-on-eof]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string token;
    int pageSize = 0;
    bool ignoreRange = false, exitOnEof = false;
    std::vector<std::pair<std::string, std::size_t>> files;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        const char* v = nullptr;
        if (a == "--token" && (v = value())) token = v;
        else if (a == "--token-file" && (v = value())) {
            auto read = tarrow::fakes::tokenFromFile(v);
            if (!read) return usage("--token-file names no readable token");
            token = *read;
        }
        else if (a == "--page-size" && (v = value())) pageSize = std::atoi(v);
        else if (a == "--ignore-range") ignoreRange = true;
        else if (a == "--exit-on-eof") exitOnEof = true;
        else if (a == "--file" && (v = value())) {
            auto file = tarrow::fakes::nameAndSize(v);
            if (!file) return usage("--file wants NAME:BYTES");
            files.push_back(std::move(*file));
        } else {
            return usage("unknown or incomplete option " + a);
        }
    }

    // Before the server's threads start, so they inherit the mask.
    tarrow::fakes::blockStopSignals();

    tarrow::fakes::FakeOneDrive drive;
    if (!token.empty()) drive.setToken(token);
    if (pageSize > 0) drive.setPageSize(pageSize);
    drive.setIgnoreRange(ignoreRange);
    std::uint32_t seed = 1;
    for (const auto& [name, size] : files)
        drive.addFile(drive.appFolderId(), name, tarrow::fakes::patternBytes(size, seed++));

    tarrow::fakes::announceAndWait(drive.server().port(), exitOnEof);
    drive.server().stop();
    return 0;
}
