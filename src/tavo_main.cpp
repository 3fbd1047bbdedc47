// The resident control process of the gateway board. Arguments are ignored:
// everything it needs comes from the board's files.
#include "tavo_init.h"

int main(int /*argc*/, char** /*argv*/) { return tavo_main(); }
