/*
 * Holds one log prefix as an inline constant shared by its includers.
 */
#pragma once

inline constexpr const char *kGpuNotUsedLog = "Use GPU is on, but the GPU cannot be used: ";
