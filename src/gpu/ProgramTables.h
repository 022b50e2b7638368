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

// The same tables packed obfuscated (library vek_program_tables_obfuscated, linked by tests).
namespace Obfuscated {
const PackedProgram *packedPrograms();
const Vek::IP::CompressedTextEntry *packedProgram(const char *name);
} // namespace Obfuscated

} // namespace Vek::GPGPU
