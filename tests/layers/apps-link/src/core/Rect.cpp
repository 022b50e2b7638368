// Rect
