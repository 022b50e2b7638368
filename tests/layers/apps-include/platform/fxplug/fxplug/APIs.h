/*
 * Forward declares one struct, enough for pointers but not for objects.
 */
#pragma once

struct FxParameterCreationAPI;
