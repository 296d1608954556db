/*
 * Passes the command line to tavik::run and returns its result as the exit status.
 */
#include "app/app.hpp"

int main(int argc, char** argv) { return tavik::run(argc, argv); }
