// tarrow-drive: the system's side of the File Provider stand-in, as a command line.
#include <cstdio>
#include <string>
#include <vector>

#include "demo.hpp"

namespace {

int usage(FILE* to) {
    std::fprintf(to,
                 "usage: tarrow-drive demo [--google URL] [--onedrive URL] [--cloudflare URL] [--big-mib N]\n"
                 "  Runs every account store against the given services, writes a container with\n"
                 "  accounts and tokens, and shows the merged tree. The bearer token comes from\n"
                 "  the environment variable TARROW_DEMO_TOKEN and is never printed.\n");
    return to == stdout ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage(stderr);
    std::string command = argv[1];
    if (command == "--help" || command == "-h" || command == "help") return usage(stdout);
    if (command == "demo") return tarrow::drive::runDemo(std::vector<std::string>(argv + 2, argv + argc));
    std::fprintf(stderr, "tarrow-drive: unknown command %s\n", command.c_str());
    return usage(stderr);
}
