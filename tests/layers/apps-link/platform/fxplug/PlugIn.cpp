// PlugIn
