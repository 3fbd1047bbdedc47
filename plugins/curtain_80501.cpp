// Model 80501: a curtain motor on the lighting mesh ("CurPercent").
#include "common/tavo_plugin_light.h"

TAVO_LIGHT_PLUGIN(light_kind::curtain, 0)
