// segdrms: distance-RMS deviations between the models of a multi-model PDB file.
#include "run/driver.h"

int main(int argc, char** argv) { segdrms::run(argc, argv); }
