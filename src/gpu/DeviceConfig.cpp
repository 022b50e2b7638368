/*
 * Keeps settings per device in a text file of "Device [ ... ]" blocks under a version header.
 * Callers first register keys with pointers to their own variables, then read, write or edit; the
 * variables must outlive those calls. Reads and edits go through run, which takes the file lock,
 * checks the version and hands the text to scan. Scan finds the first block whose match keys agree
 * and stores its values into the variables. Edits change the text in memory, and the whole file is
 * then replaced.
 */
#include "gpu/DeviceConfig.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "core/FormatToString.h"

namespace Vek::GPGPU {

namespace {
// Lines are read through a buffer of this size: a longer line reads as several lines.
constexpr std::size_t kLineBuffer = 1024;

bool isSpace(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

void invalidSetting(int line) {
    std::fprintf(stderr, "Invalid setting at line %d\n", line);
}

// Runs `work` on the settings folder while the device file's lock is held; false when the
// folder cannot be opened or the lock cannot be had.
template <class Work> bool underFileLock(SettingsKind kind, const std::string &fileName, Work work) {
    auto folder = SettingsFolder::open(kind);
    if (!folder)
        return false;
    // Declared after the folder, so the lock is released before the folder it refers to is
    // destroyed. The lock is a file of its own, apart from the settings file that gets replaced.
    SettingsFileLock lock(*folder, fileName + ".lock");
    if (!lock.held())
        return false;
    return work(*folder);
}

std::string escaped(const std::string &text) {
    std::string out;
    for (char c : text) {
        // Quotes and backslashes get a backslash in front, which quotedText takes off again: a"b
        // is stored as a\"b.
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out;
}

// The quoted text of a value part: after the first double quote up to the next one not
// taken literally by a backslash, or to the end.
bool quotedText(const std::string &part, std::string &out) {
    const std::size_t q = part.find('"');
    if (q == std::string::npos)
        return false;
    out.clear();
    for (std::size_t i = q + 1; i < part.size(); ++i) {
        if (part[i] == '\\') {
            // The character after a backslash is taken as it is, so an escaped quote does not end
            // the text. A lone backslash at the end is dropped.
            if (i + 1 < part.size())
                out += part[++i];
            continue;
        }
        if (part[i] == '"')
            break;
        out += part[i];
    }
    return true;
}

// The first word of the text: leading blanks skipped, up to the next blank.
std::string firstWord(const std::string &text) {
    std::size_t b = 0;
    while (b < text.size() && isSpace(text[b]))
        ++b;
    std::size_t e = b;
    while (e < text.size() && !isSpace(text[e]))
        ++e;
    return text.substr(b, e - b);
}

// -1: no value; 0/1: the bool; 2: a word that is neither.
int boolValue(const std::string &part) {
    std::string word = firstWord(part);
    // Quotes at either end are removed separately, so "On" in quotes reads like a bare On. A word
    // made of nothing but quotes ends up empty and counts as no value.
    if (!word.empty() && word.front() == '"')
        word.erase(0, 1);
    if (!word.empty() && word.back() == '"')
        word.pop_back();
    if (word.empty())
        return -1;
    for (const char *no : {"false", "no", "off"})
        if (strcasecmp(word.c_str(), no) == 0)
            return 0;
    for (const char *yes : {"true", "yes", "on"})
        if (strcasecmp(word.c_str(), yes) == 0)
            return 1;
    return 2;
}
} // namespace

Config::Config(std::string fileName, int version, SettingsKind kind)
    : fileName_(std::move(fileName)), version_(version), kind_(kind) {}

// The lookup holds an index rather than a pointer, because the vector may move its entries as it
// grows. If a key is added twice, scan uses the later entry, while block still writes both.
void Config::add(const std::string &key, Kind kind, void *target, const std::string &value) {
    lookup_[key] = entries_.size();
    entries_.push_back(Entry{key, kind, target, value});
}
void Config::addTextMatch(const std::string &key, const std::string &value) {
    add(key, TextMatch, nullptr, value);
}
void Config::addText(const std::string &key, std::string *v) {
    add(key, Text, v, std::string());
}
void Config::addBool(const std::string &key, bool *v) {
    add(key, Bool, v, std::string());
}
// A capability can be switched off by the file but not on: scan stores only a false value. Set the
// variable to what the device can do before reading.
void Config::addCapability(const std::string &key, bool *v) {
    add(key, Capability, v, std::string());
}
void Config::addInt(const std::string &key, int *v) {
    add(key, Int, v, std::string());
}
void Config::addFloat(const std::string &key, float *v) {
    add(key, Float, v, std::string());
}

// Returns true when a matching block was found and sets edited only if the text was changed.
// Values go into the variables line by line, during edits too, and are not undone if a later match
// line fails. Match keys should therefore be registered before the others, since block writes them
// in that order.
bool Config::scan(std::string &text, Op op, bool &edited) {
    edited = false;
    int version = 0;
    if (std::sscanf(text.c_str(), "# Device Config Version %d", &version) != 1)
        return false;
    const std::size_t headerEnd = text.find('\n');
    std::size_t at = headerEnd == std::string::npos ? text.size() : headerEnd + 1;
    int lineNumber = 1;
    bool inBlock = false, matching = false;
    std::size_t blockStart = 0;
    while (at < text.size()) {
        // One buffer's worth: up to and including the line break, at most 1023 characters.
        std::size_t end = at;
        // A line of 1500 characters is taken as a piece of 1023 and a piece with the rest, each
        // with its own line number.
        while (end < text.size() && end - at < kLineBuffer - 1 && text[end] != '\n')
            ++end;
        if (end < text.size() && text[end] == '\n' && end - at < kLineBuffer - 1)
            ++end;
        const std::size_t lineStart = at;
        std::string line = text.substr(at, end - at);
        at = end;
        ++lineNumber;
        if (!line.empty() && line[0] == '#')
            continue;
        std::size_t cut = line.size();
        while (cut > 0 && isSpace(line[cut - 1]))
            --cut;
        // Found before the trailing blanks are cut, because an edit may use those blanks as room
        // for the new word.
        std::size_t lineBreak = line.find_first_of("\r\n");
        if (lineBreak == std::string::npos)
            lineBreak = line.size();
        line.resize(cut);
        if (line.empty())
            continue;
        if (!inBlock) {
            if (line == "Device [") {
                inBlock = true;
                // A block matches until a line speaks against it, so a match key missing from the
                // block does not rule it out.
                matching = true;
                blockStart = lineStart;
            }
            continue;
        }
        // The end of a block that still matches ends the search, so the first of several matching
        // blocks wins.
        if (line == "]") {
            if (matching)
                return true;
            inBlock = false;
            continue;
        }
        if (!matching)
            continue;
        // The key runs up to the first blank, so a blank must stand before the equals sign:
        // "Enabled=On" would be read as one long key and ignored.
        const std::string key = firstWord(line);
        const std::size_t eq = line.find('=');
        const std::string part = eq == std::string::npos ? std::string() : line.substr(eq + 1);
        const auto found = lookup_.find(key);
        if (!key.empty() && found != lookup_.end()) {
            Entry &e = entries_[found->second];
            switch (e.kind) {
            case TextMatch:
            case Text: {
                std::string value;
                if (eq == std::string::npos || !quotedText(part, value)) {
                    // A text without a quoted value is reported and also rules the block out, for
                    // plain text keys as well as match keys.
                    invalidSetting(lineNumber);
                    matching = false;
                } else if (e.kind == Text) {
                    if (e.target)
                        *static_cast<std::string *>(e.target) = value;
                } else if (value != e.value) {
                    matching = false;
                }
                break;
            }
            case Bool:
            case Capability: {
                const int b = eq == std::string::npos ? -1 : boolValue(part);
                if (b < 0 || b == 2)
                    invalidSetting(lineNumber);
                if (b < 0 || !e.target)
                    break;
                // A word that is neither true nor false has been reported above and is stored as
                // false. A missing value leaves the variable alone.
                const bool v = b == 1;
                if (e.kind == Bool || !v)
                    *static_cast<bool *>(e.target) = v;
                break;
            }
            case Int:
                // The tests before sscanf keep a null target from being written to. Text that is
                // not a number leaves the variable as it was.
                if (eq == std::string::npos || !e.target ||
                    std::sscanf(part.c_str(), " %d", static_cast<int *>(e.target)) != 1)
                    invalidSetting(lineNumber);
                break;
            case Float:
                if (eq == std::string::npos || !e.target ||
                    std::sscanf(part.c_str(), " %f", static_cast<float *>(e.target)) != 1)
                    invalidSetting(lineNumber);
                break;
            }
        }
        // Edits act on the "Enabled" line, whether or not that key is registered. It has to come
        // after the match lines, since the edit is made as soon as it is reached.
        if (op == Op::Read || !matching || key != "Enabled")
            continue;
        if (op == Op::Truncate) {
            // Cuts from the start of this block to the end of the text, so the blocks after it go
            // too.
            text.resize(blockStart);
            edited = true;
            return true;
        }
        // The value runs from the first non-blank after "=" to the end of its word; the old
        // value and the blanks after it make the room the new word may fill, as far as the
        // line break. The line grows when the room is too small, never eating the break.
        if (eq == std::string::npos)
            return true;
        std::size_t v = eq + 1;
        while (v < line.size() && (line[v] == ' ' || line[v] == '\t'))
            ++v;
        const std::size_t valueStart = lineStart + v;
        const std::size_t roomEnd = lineStart + lineBreak;
        const std::size_t room = roomEnd > valueStart ? roomEnd - valueStart : 0;
        // The word is chosen to fit the room: over "Off" the new "On" gets one blank, and over
        // "On" the word "No" fits in two characters, which boolValue also reads as false. In both
        // cases the file keeps its length.
        std::string word = op == Op::EnableOn ? "On" : (room >= 3 ? "Off" : "No");
        if (word.size() < room)
            word.append(room - word.size(), ' ');
        text.replace(valueStart, room, word);
        edited = true;
        return true;
    }
    return false;
}

bool Config::run(Op op) {
    if (entries_.empty())
        return false;
    return underFileLock(kind_, fileName_, [&](SettingsFolder &folder) {
        const auto size = folder.fileSize(fileName_);
        // A missing file and an empty one both count as new.
        newFile = !size || *size == 0;
        auto text = readSettingsFile(folder, fileName_);
        if (!text)
            return false;
        int version = 0;
        // Only an older file is removed: with version 3 wanted, a file of version 2 goes and one
        // of version 4 is read. The removal happens under the lock.
        if (std::sscanf(text->c_str(), "# Device Config Version %d", &version) == 1 && version < version_) {
            folder.removeFile(fileName_);
            std::fprintf(stderr, "Removed %s: version %d is older than %d\n", fileName_.c_str(), version, version_);
            return false;
        }
        bool edited = false;
        const bool found = scan(*text, op, edited);
        if (op == Op::Read || !found)
            return found;
        // An edit succeeds only if the text was changed and the file replaced. A matching block
        // without an "Enabled" line therefore gives false.
        return edited && folder.replaceFile(fileName_, *text);
    });
}

bool Config::read() {
    return run(Op::Read);
}
bool Config::setEnabledOn() {
    return run(Op::EnableOn);
}
bool Config::setEnabledOff() {
    return run(Op::EnableOff);
}
bool Config::truncateAtBlock() {
    return run(Op::Truncate);
}

// Writes the entries in the order they were added, in the form scan reads back. Match keys write
// their own value, and other keys without a variable are left out.
std::string Config::block() const {
    std::string out = "Device [\n";
    for (const Entry &e : entries_) {
        switch (e.kind) {
        case TextMatch:
            out += formatToString("\t%s = \"%s\"\n", e.key.c_str(), escaped(e.value).c_str());
            break;
        case Text:
            if (e.target)
                out += formatToString("\t%s = \"%s\"\n", e.key.c_str(),
                                      escaped(*static_cast<const std::string *>(e.target)).c_str());
            break;
        case Bool:
        case Capability:
            if (e.target)
                out +=
                    formatToString("\t%s = %s\n", e.key.c_str(), *static_cast<const bool *>(e.target) ? "On" : "Off");
            break;
        case Int:
            if (e.target)
                out += formatToString("\t%s = %d\n", e.key.c_str(), *static_cast<const int *>(e.target));
            break;
        case Float:
            if (e.target)
                out += formatToString("\t%s = %f\n", e.key.c_str(), double(*static_cast<const float *>(e.target)));
            break;
        }
    }
    return out + "]\n\n";
}

// Appends a block and does not look for an existing one. As scan stops at the first match, an
// older block for the same device would still win, so it has to be cut or removed before new
// values take effect.
bool Config::write() {
    if (entries_.empty())
        return false;
    return underFileLock(kind_, fileName_, [&](SettingsFolder &folder) {
        std::string text = readSettingsFile(folder, fileName_).value_or(std::string());
        newFile = text.empty();
        if (newFile)
            text = formatToString("# Device Config Version %d\n\n", version_);
        text += block();
        const bool ok = folder.replaceFile(fileName_, text);
        // Cleared only after the file has been replaced; if that fails, a new file still counts as
        // new.
        if (ok)
            newFile = false;
        return ok;
    });
}

bool Config::remove() {
    auto folder = SettingsFolder::open(kind_);
    if (!folder)
        return false;
    SettingsFileLock lock(*folder, fileName_ + ".lock");
    return folder->removeFile(fileName_);
}

// Only tests whether the file can be opened. It takes no lock and reads nothing, so the answer may
// be out of date by the time the caller acts on it.
bool Config::openForReading() {
    auto folder = SettingsFolder::open(kind_);
    if (!folder)
        return false;
    std::FILE *f = folder->openForReading(fileName_, false);
    if (!f)
        return false;
    std::fclose(f);
    return true;
}

} // namespace Vek::GPGPU
