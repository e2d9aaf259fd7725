// Process entry of the desktop program.
#include "quarn/lib.h"

int main(int argc, char** argv) { quarn::run(argc, argv); }
