#pragma once

// The program texts the build packed from src/gpu/programs (one table per .cl file, named
// after the file).

#include "gpu/ProgramSource.h"

namespace Vek::GPGPU {

struct PackedProgram {
    const char *name;
    const Vek::IP::CompressedTextEntry *table;
};

// Every packed table, ended by an entry whose name is null.
const PackedProgram *packedPrograms();
// The table of that name, or null.
const Vek::IP::CompressedTextEntry *packedProgram(const char *name);

} // namespace Vek::GPGPU
