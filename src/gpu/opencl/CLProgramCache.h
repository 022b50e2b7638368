#pragma once

// The on-disk cache of compiled OpenCL programs: one file per devices, build options and
// program text in the user's cache folder, so that a later process loads the binaries
// instead of compiling. Every failure of the cache is a miss; it never fails a build.
//
// File layout (little-endian): identity digest (20 bytes), content digest (20, SHA-1 of the
// binaries), binary count (8), one size per binary (8 each), the binaries back to back. The
// identity digest is the SHA-1 of the devices with their driver versions followed by the
// file's own name digest: a file proves which build it holds, so one copied or renamed
// under another build's name is a miss, never another program loaded.

#include <ctime>
#include <string>

#include "gpu/opencl/CLDriverContext.h"

namespace Vek::GPGPU::OpenCL {

// Files whose status changed longer ago than this are purged.
inline constexpr std::time_t kProgramCacheAge = 15768000;
// The lock file in the cache folder that serialises the purge between processes; it is
// private to the user and never deleted, so no process can lock a file another replaced.
inline constexpr const char *kProgramCacheLock = "VekGPGPU_OpenCL_Cache.lock";

// The file name for a build: 40 hex digits.
std::string programCacheName(const CLDriverContext &c, const std::string &text, const std::string &options);

// Once per context, before its first build from text with the cache on: deletes the cache
// files older than the age, under the lock file.
void purgeProgramCache(CLDriverContext &c);
// The purge as it would run at the time `now` (never throws).
void purgeProgramCacheAt(std::time_t now);
// A built program loaded from the cache, or null on a miss (never throws).
cl_program readProgramCache(CLDriverContext &c, const std::string &text, const std::string &options);
// Stores the binaries of a program just compiled (never throws).
void writeProgramCache(CLDriverContext &c, cl_program program, const std::string &text, const std::string &options);
// Deletes the file of a build whose binaries turned out unusable (never throws).
void dropProgramCache(CLDriverContext &c, const std::string &text, const std::string &options);

} // namespace Vek::GPGPU::OpenCL
