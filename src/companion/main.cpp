// pellio-companion: the computer-side connector.
#include "companion/run.h"

int main(int argc, char** argv) { return pellio::companion::platformStart(argc, argv); }
