// tarrow-drive: the system's side of the File Provider stand-in, as a command line.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "commands.hpp"
#include "demo.hpp"
#include "drive_errors.hpp"

namespace {

int usage(FILE* to) {
    std::fprintf(to,
                 "usage: tarrow-drive [--container DIR] [--domain ID] COMMAND [ARGS]\n"
                 "\n"
                 "Paths are paths of the merged location, \"/\" being its top.\n"
                 "%s"
                 "\n"
                 "--container DIR  the app-group container (default: the group's container under\n"
                 "                 $XDG_DATA_HOME/group-containers); --domain ID  the domain (tarrow)\n"
                 "TARROW_GOOGLE_API and TARROW_GRAPH_API name other service addresses.\n"
                 "cat and get need room for the whole file in $TMPDIR.\n"
                 "Exit codes: 0 done, 1 failed, 2 usage, 3 not found, 4 no account, a damaged account\n"
                 "list or not signed in, 5 offline.\n",
                 tarrow::drive::commandsUsage().c_str());
    return to == stdout ? tarrow::drive::kOk : tarrow::drive::kUsage;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tarrow::drive;
    std::vector<std::string> args(argv + 1, argv + argc);
    Globals globals;
    std::size_t i = 0;
    for (; i < args.size(); ++i) {
        if ((args[i] == "--container" || args[i] == "--domain") && i + 1 < args.size()) {
            if (args[i] == "--container") globals.container = args[i + 1];
            else globals.domain = args[i + 1];
            ++i;
        } else if (args[i].rfind("--", 0) == 0 && args[i] != "--help" && args[i] != "--version") {
            std::fprintf(stderr, "tarrow-drive: unknown or incomplete option %s\n", args[i].c_str());
            return usage(stderr);
        } else {
            break;
        }
    }
    if (i >= args.size()) return usage(stderr);
    const std::string command = args[i];
    std::vector<std::string> rest(args.begin() + static_cast<long>(i) + 1, args.end());
    if (command == "--help" || command == "-h" || command == "help") return usage(stdout);
    if (command == "--version") {
        std::printf("tarrow-drive %s\n", TARROW_VERSION);
        return kOk;
    }
    if (globals.domain.empty()) {
        std::fprintf(stderr, "tarrow-drive: --domain wants an identifier\n");
        return kUsage;
    }
    if (command == "demo") return runDemo(rest, globals.container);
    if (isCommand(command)) {
        const int code = runCommand(globals, command, rest);
        // A piece read the run gave up on (a service that stopped answering)
        // may still run on the executor's threads: exit() would destroy the
        // statics it uses under it, so the process ends without them.
        std::fflush(nullptr);
        std::_Exit(code);
    }
    std::fprintf(stderr, "tarrow-drive: unknown command %s\n", command.c_str());
    return usage(stderr);
}
