#pragma once

// The program texts the build packed from src/gpu/programs (one table per .cl file, named
// after the file). The tables that ship are obfuscated: each text begins with "//OBFUSCATE"
// and writes the identifiers that other code names (kernel names, macros set by build
// options, names the GPU context substitutes) only in their renamed form.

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

// The same tables packed plain, as the sources have them (library vek_program_tables_plain,
// linked by tests only).
namespace Plain {
const PackedProgram *packedPrograms();
const Vek::IP::CompressedTextEntry *packedProgram(const char *name);
} // namespace Plain

} // namespace Vek::GPGPU
