#include "bridge/bridge.hpp"

int main(int argc, char** argv) { return tarrow::mcp::runMain(argc, argv); }
