#pragma once
// Between the board layer's files only.
#include <string>

// Maps the board clock file of the root ("" detaches): called by
// tavo_board_init whenever the root is read again.
void board_clock_attach(const std::string& root);
