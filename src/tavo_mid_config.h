#pragma once
// The model configuration "mid_config.json": one JSON object keyed by model
// id, giving each model its device class ("type_value") and its class number
// ("class_value"). Parsed at start and again when a plug-in package brings a
// new file; kept for the run.
#include <cjson/cJSON.h>

// Loads the file. 0 when it could be read (a text that is not JSON leaves no
// configuration), -1 when it could not.
int tavo_mid_config_init();
// Replaces the configuration with the file's; the old one stays when the file
// cannot be read or is not JSON (-1).
int tavo_mid_config_update();
// The configuration, null when there is none. A document handed out stays
// valid for the run, even after a later load replaced it.
cJSON* get_mid_config_json();
// Back to no configuration, freeing every document loaded so far (tests and
// fuzzing only: nobody may still hold one).
void tavo_mid_config_reset();
