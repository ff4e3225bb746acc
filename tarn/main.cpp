/*
 * Passes the process arguments to `tarn::main` and returns its status.
 */
#include "tarn/app.hpp"

int main(int argc, char** argv) { return tarn::main(argc, argv); }
