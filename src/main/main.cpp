/*
 * Hands the process arguments to app_main and returns its result as the exit status.
 */
#include "main/app_main.h"

int main(int argc, char** argv) { return qx::app_main(argc, argv); }
