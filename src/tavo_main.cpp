// The resident control process of the gateway board.
#include <cstdio>
#include <unistd.h>

#include "common/tavo_log.h"
#include "common/tavo_queue.h"
#include "common/tavo_timer.h"
#include "platform/tavo_board.h"
#include "tavo_init.h"

int main(int /*argc*/, char** /*argv*/) { return tavo_main(); }
