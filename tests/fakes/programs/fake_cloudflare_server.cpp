// Serves a fake storage endpoint on 127.0.0.1 until SIGINT or SIGTERM (or,
// with --stdin, until standard input closes). The first line on standard
// output is the port.
//
//   fake_cloudflare_server [--token TOKEN | --token-file PATH] [--stdin]
//                          [--folder ID NAME] [--file ID NAME TEXT] ...
// Seeded folders and files go into the root folder.
#include <cstdio>
#include <string>
#include <vector>

#include "fakes/fake_cloudflare.hpp"
#include "fakes/fake_program.hpp"

namespace {
int usage() {
    std::fprintf(stderr,
                 "usage: fake_cloudflare_server [--token TOKEN | --token-file PATH] [--stdin] [--folder ID NAME] "
                 "[--file ID NAME TEXT]\n");
    return 2;
}
}  // namespace

int main(int argc, char** argv) {
    // Before any thread starts, so every thread inherits the mask.
    tarrow::fakes::blockStopSignals();

    std::string token = "test-token";
    bool untilStdinCloses = false;
    struct Seed {
        bool folder;
        std::string id, name, text;
    };
    std::vector<Seed> seeds;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--token" && i + 1 < argc) {
            token = argv[++i];
        } else if (arg == "--token-file" && i + 1 < argc) {
            auto read = tarrow::fakes::tokenFromFile(argv[++i]);
            if (!read) return usage();
            token = *read;
        } else if (arg == "--stdin") {
            untilStdinCloses = true;
        } else if (arg == "--folder" && i + 2 < argc) {
            seeds.push_back({true, argv[i + 1], argv[i + 2], ""});
            i += 2;
        } else if (arg == "--file" && i + 3 < argc) {
            seeds.push_back({false, argv[i + 1], argv[i + 2], argv[i + 3]});
            i += 3;
        } else {
            return usage();
        }
    }

    tarrow::fakes::FakeCloudflare fake;
    fake.setToken(token);
    for (const auto& s : seeds) {
        if (s.folder) fake.addFolder("root", s.name, s.id);
        else fake.addFile("root", s.name, s.text, s.id);
    }
    tarrow::fakes::announceAndWait(fake.server().port(), untilStdinCloses);
    fake.server().stop();
    return 0;
}
