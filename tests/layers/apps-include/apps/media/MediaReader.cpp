// The media library borrows the effect's log text: refused as for the programs.
#include "effect/DeflickerParameters.h"

const char *gpuNotUsed() { return kGpuNotUsedLog; }
