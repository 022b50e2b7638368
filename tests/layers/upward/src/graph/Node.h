/*
 * Declares Node without a body and includes the header that points to it.
 */
#pragma once

#include "core/Rect.h"

struct Node;
