/*
 * Defines an empty render in a file that includes platform and effect headers.
 */
#include "Render.h"
#include "fxplug/APIs.h"
#include "effect/DeflickerParameters.h"

void render() {}
