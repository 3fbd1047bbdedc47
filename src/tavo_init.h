#pragma once
// The start sequence and the service start order.
#include <pthread.h>

#define TAVO_IMAGE_NAME "480917203366+QMR22C7V1.100.img"

// The whole start sequence of the process; returns only if the basic-timer
// thread ends.
int tavo_main();
int tavo_init();
void tavo_banner_print();
void* tavo_basictimer_create(void* arg);

extern pthread_t timertid;
