/*
 * Rect points to a Node, whose header includes this one in turn.
 */
#pragma once

#include "graph/Node.h"

struct Rect {
    Node *owner;
};
