#include "bridge/run_main.hpp"

int main(int argc, char** argv) { return tarrow::mcp::runMain(argc, argv); }
