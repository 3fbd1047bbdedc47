// Model 80401: a four-gang wall switch on the lighting mesh ("Sw1".."Sw4").
#include "common/tavo_plugin_light.h"

TAVO_LIGHT_PLUGIN(light_kind::gangs, 4)
