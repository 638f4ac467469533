/*
 * Passes the command line to app_main and returns its exit code.
 */
#include "app_main.h"

int main(int argc, char** argv) { return galvony::app_main(argc, argv); }
