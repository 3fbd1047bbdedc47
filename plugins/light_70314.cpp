// Model 70314: a colour lamp on the lighting mesh ("Pow", "Lum", "ColorTemp").
#include "common/tavo_plugin_light.h"

TAVO_LIGHT_PLUGIN(light_kind::lamp, 0)
