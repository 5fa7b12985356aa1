/*
 * Hands the process's arguments to main_entry and exits with its status.
 */
#include "cli/run.h"

int main(int argc, char** argv) { return tarn::cli::main_entry(argc, argv); }
