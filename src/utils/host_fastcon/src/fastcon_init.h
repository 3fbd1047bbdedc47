#pragma once
// The lighting subsystem's start. tavo_init calls fastcon_thread_main_init
// once; the subsystem then lives for the process. Here the upper parts of the
// subsystem are joined to the lower ones: the link's hooks and reply rows are
// filled, and the register's observer list learns of the tables' refresh, so
// the register never calls into the lighting.

// Fills the hooks, starts the main thread (fastcon_main) and the subscriber
// thread of the topic handlers. 0 or -1.
int fastcon_thread_main_init();
// Stops the subsystem's threads and clears its state, for tests.
void fastcon_reset();
