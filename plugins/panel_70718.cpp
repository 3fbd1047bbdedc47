// Model 70718: a scene panel on the lighting mesh: key bindings only.
#include "common/tavo_plugin_light.h"

TAVO_LIGHT_PLUGIN(light_kind::panel, 0)
