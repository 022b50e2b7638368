/*
 * Declares render, which takes and returns nothing, without including other headers.
 */
#pragma once

void render();
