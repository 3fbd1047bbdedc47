#pragma once
// Factory test hooks used by the start sequence and other services.
int status_factory_mode();
int factory_mode_enter();
int tavo_FactoryTest_init();
int test_node_init();
int test_send_default_scene();
