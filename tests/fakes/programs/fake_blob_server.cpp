// Serves a blob with byte ranges on 127.0.0.1 for process-level tests and demos.
// Prints the port as the first line of stdout, then serves until SIGINT or
// SIGTERM (or until stdin closes, with --exit-on-eof).
//
//   fake_blob_server [--size BYTES] [--seed N] [--file PATH] [--path PATTERN]
//                    [--content-type TYPE] [--ignore-range] [--exit-on-eof]
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "fakes/fake_program.hpp"
#include "fakes/fake_server.hpp"

namespace {

int usage(const char* why) {
    std::cerr << "fake_blob_server: " << why << "\n"
              << "usage: fake_blob_server [--size BYTES] [--seed N] [--file PATH] [--path PATTERN]\n"
              << "                        [--content-type TYPE] [--ignore-range] [--exit-on-eof]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t size = 1 << 20;
    std::uint32_t seed = 1;
    std::string file, path = "/blob", contentType = "application/octet-stream";
    bool ignoreRange = false, exitOnEof = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        const char* v = nullptr;
        if (a == "--size" && (v = value())) size = std::strtoull(v, nullptr, 10);
        else if (a == "--seed" && (v = value())) seed = static_cast<std::uint32_t>(std::strtoul(v, nullptr, 10));
        else if (a == "--file" && (v = value())) file = v;
        else if (a == "--path" && (v = value())) path = v;
        else if (a == "--content-type" && (v = value())) contentType = v;
        else if (a == "--ignore-range") ignoreRange = true;
        else if (a == "--exit-on-eof") exitOnEof = true;
        else return usage(("unknown or incomplete option " + a).c_str());
    }

    std::string bytes;
    if (!file.empty()) {
        std::ifstream in(file, std::ios::binary);
        if (!in) return usage("cannot read the file");
        std::ostringstream ss;
        ss << in.rdbuf();
        bytes = ss.str();
    } else {
        bytes = tarrow::fakes::patternBytes(size, seed);
    }

    // Before the server's threads start, so they inherit the mask.
    tarrow::fakes::blockStopSignals();

    tarrow::fakes::FakeServer server;
    auto blob = std::make_shared<tarrow::fakes::Blob>(std::move(bytes), contentType);
    blob->setIgnoreRange(ignoreRange);
    server.serveBlob(path, blob);

    tarrow::fakes::announceAndWait(server.port(), exitOnEof);
    server.stop();
    return 0;
}
