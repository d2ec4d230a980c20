#pragma once

namespace tarrow::mcp {

// The program: start-up, read loop, end of input. Returns the exit status.
int runMain(int argc, char** argv);

}  // namespace tarrow::mcp
