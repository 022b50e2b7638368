#pragma once

// A small typed settings file of blocks, used for the device file "Vek_OpenCL_Devices.txt".
// The caller declares keys bound to its own variables, then reads the first block whose
// identification keys match, rewrites that block's Enabled line, cuts the file at that
// block, or appends a block built from the variables.
//
// File format: a "# Device Config Version N" header and an empty line, then blocks:
//   Device [
//   \tKey = "text" | On | Off | 12 | 1.500000
//   ]
// and an empty line. Lines starting with "#" are comments.
//
// Every change is read, modify, atomic replace under a lock file in the folder, so changes
// of two processes never interleave. All operations answer false on failure; none throws.

#include <string>
#include <unordered_map>
#include <vector>

#include "gpu/SettingsFolder.h"

namespace Vek::GPGPU {

class Config {
public:
    Config(std::string fileName, int version, SettingsKind kind = SettingsKind::Config);

    void addTextMatch(const std::string &key, const std::string &value);
    void addText(const std::string &key, std::string *variable);
    void addBool(const std::string &key, bool *variable);
    void addCapability(const std::string &key, bool *variable); // a file may switch it off, never on
    void addInt(const std::string &key, int *variable);
    void addFloat(const std::string &key, float *variable);

    // Applies the first matching block; a file of a lower version is removed.
    bool read();
    bool setEnabledOn();
    bool setEnabledOff();
    // Cuts the file at the start of the first matching block.
    bool truncateAtBlock();
    // Appends one block (and the header to a new or empty file).
    bool write();
    bool remove();
    bool openForReading();

    // The file did not exist or was empty when last opened.
    bool newFile = true;

private:
    enum Kind { TextMatch = 0, Text = 1, Bool = 2, Capability = 3, Int = 4, Float = 5 };
    enum class Op { Read, EnableOn, EnableOff, Truncate };
    struct Entry {
        std::string key;
        Kind kind;
        void *target;
        std::string value;
    };
    void add(const std::string &key, Kind kind, void *target, const std::string &value);
    // Runs the scan over the file; the in-place operations edit the text and replace it.
    bool run(Op op);
    // Answers whether a matching block was found; for the edits, text is changed in place.
    bool scan(std::string &text, Op op, bool &edited);
    std::string block() const;

    std::string fileName_;
    int version_;
    SettingsKind kind_;
    std::vector<Entry> entries_;
    std::unordered_map<std::string, std::size_t> lookup_;
};

} // namespace Vek::GPGPU
