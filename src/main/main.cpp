/*
 * Hands the arguments to cliMain() and returns its exit status.
 */
#include "main/cli.h"

int main(int argc, char** argv) { return tp::cliMain(argc, argv); }
