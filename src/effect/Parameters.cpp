/*
 * Stores the parameter records of an effect, hands their values out and takes them in through
 * getters and setters, and saves them to and loads them from preset text files. Saving turns the
 * getters' results into one "label: value" line per record and swaps the finished file into place.
 * Loading parses the whole text into a separate list first and passes it to the setters only when
 * every line is good. The private helpers at the top convert between values and text, so a change
 * to one direction needs the matching change in the other. Getters and setters share the records
 * and reach them through one index check.
 */
#include "effect/Parameters.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Vek::Host::Param {

namespace {

// A preset file is a few hundred bytes; anything far larger is not one.
constexpr std::size_t kMaxPresetBytes = 1 << 20;
// Keys and values longer than this were never written by writePreset.
constexpr std::size_t kMaxField = 255;

// A fixed set of six characters, so the result does not depend on the locale.
bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string trimRight(std::string s) {
    while (!s.empty() && isSpace(s.back()))
        s.pop_back();
    return s;
}

// For a text of white space only, i ends at the size and substr gives the empty text.
std::string trimLeft(const std::string &s) {
    std::size_t i = 0;
    while (i < s.size() && isSpace(s[i]))
        ++i;
    return s.substr(i);
}

// A value that is not a number (NaN or infinite) cannot be read back from a file, where it
// would reach the effect as a setting: its default is written in its place.
std::string formatNumber(double v, double fallback) {
    // If the default is not finite either, 0 is written.
    if (!std::isfinite(v))
        v = std::isfinite(fallback) ? fallback : 0.0;
    char buffer[64];
    // Six significant digits and always a decimal point, whatever the locale: 0.1234567 becomes
    // "0.123457" and 1234567 becomes "1.23457e+06". The longest results stay far below 64
    // characters, so r.ec needs no check.
    const auto r = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::general, 6);
    return std::string(buffer, r.ptr);
}

std::optional<std::int32_t> parseInt(const std::string &s) {
    // from_chars does not accept a leading plus, so it is stepped over here. The next test is
    // needed because "+-5" would otherwise be read as -5.
    std::size_t start = (!s.empty() && s[0] == '+') ? 1 : 0;
    if (start == 1 && s.size() > 1 && s[1] == '-')
        return std::nullopt;
    // Parsed in 64 bits so that a number such as 3000000000 is read correctly and then refused by
    // the range test, not wrapped to a negative one.
    std::int64_t v = 0;
    const char *first = s.data() + start;
    const char *last = s.data() + s.size();
    const auto r = std::from_chars(first, last, v);
    // The whole text has to be used up: "12" is accepted, "12px" and the empty text are not.
    if (r.ec != std::errc() || r.ptr != last || first == last)
        return std::nullopt;
    if (v < INT32_MIN || v > INT32_MAX)
        return std::nullopt;
    return static_cast<std::int32_t>(v);
}

std::optional<double> parseDouble(const std::string &s) {
    std::size_t start = (!s.empty() && s[0] == '+') ? 1 : 0;
    if (start == 1 && s.size() > 1 && s[1] == '-')
        return std::nullopt;
    double v = 0.0;
    const char *first = s.data() + start;
    const char *last = s.data() + s.size();
    const auto r = std::from_chars(first, last, v);
    // from_chars reads "inf" and "nan" as valid numbers, so finiteness is tested separately. A
    // number too large for a double, such as "1e999", already fails through r.ec.
    if (r.ec != std::errc() || r.ptr != last || first == last || !std::isfinite(v))
        return std::nullopt;
    return v;
}

// Up to `count` numbers separated by white space; the parts not given stay as they are.
bool parseNumbers(const std::string &s, double *out, int count) {
    // With count 3, "0.5 0.25" sets out[0] and out[1], leaves out[2] alone and succeeds; a fourth
    // number or an empty text fails. After a failure out may be partly overwritten, so the caller
    // has to discard it.
    std::size_t i = 0;
    int n = 0;
    while (true) {
        while (i < s.size() && isSpace(s[i]))
            ++i;
        if (i == s.size())
            break;
        std::size_t j = i;
        while (j < s.size() && !isSpace(s[j]))
            ++j;
        if (n == count)
            return false;
        const auto v = parseDouble(s.substr(i, j - i));
        if (!v)
            return false;
        out[n++] = *v;
        i = j;
    }
    return n > 0;
}

// A quoted text: a backslash takes the next character literally; what follows the closing
// quote is ignored. A value without an opening quote is the empty text; an opening quote
// without a closing one means the file was cut short.
std::optional<std::string> parseText(const std::string &s) {
    std::string text;
    if (s.empty() || s[0] != '"')
        return text;
    for (std::size_t i = 1; i < s.size(); ++i) {
        if (s[i] == '\\') {
            // A backslash as the very last character leaves the loop without a closing quote, so
            // the text counts as cut short.
            if (++i < s.size())
                text.push_back(s[i]);
        } else if (s[i] == '"') {
            return text;
        } else {
            text.push_back(s[i]);
        }
    }
    return std::nullopt;
}

// The inverse of parseText: a"b becomes "a\"b". It stops at a zero character because readPreset
// refuses a file that contains one.
std::string quoteText(const std::string &s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '\0')
            break;
        if (c == '"' || c == '\\')
            out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

// Shared by writePreset and readPreset so both agree on which types have a line. Group marks, push
// buttons and local records have none.
bool writtenType(std::int32_t type) {
    switch (type) {
    case kIntSlider:
    case kFloatSlider:
    case kToggle:
    case kText:
    case kPopup:
    case kText2:
    case kColour:
    case kPoint:
    case kImageReference:
        return true;
    default:
        return false;
    }
}

// On false, content may already hold part of the file and must not be used.
bool readWholeFile(const std::string &path, std::string &content) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st {};
    // Checked on the open descriptor, so the answer is about the very file that is read; folders
    // and devices are refused.
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    char buffer[4096];
    while (ok) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0)
            break;
        content.append(buffer, static_cast<std::size_t>(n));
        // Checked after each block, so at most one block of 4096 bytes beyond the limit is held,
        // even if the file grows while it is read.
        if (content.size() > kMaxPresetBytes)
            ok = false;
    }
    ::close(fd);
    return ok;
}

// write may take only part of the data, so the rest is offered again from done onwards. A result
// of 0 counts as failure, since repeating it might never end.
bool writeAll(int fd, const std::string &data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

// Takes over currentTime as well, which copyFrom leaves alone.
Parameters::Parameters(const Parameters &other)
    : records(other.records), listA(other.listA), listB(other.listB), word(other.word), tag(other.tag),
      currentTime(other.currentTime) {}

Parameters::~Parameters() = default;

// Getters and most setters come through here, so a bad index throws before any record is touched.
// That includes the -1 that indexOfKey returns for an unknown key.
ParameterRecord &Parameters::record(int index) {
    if (index < 0 || static_cast<std::size_t>(index) >= records.size())
        throw std::out_of_range("parameter index out of range");
    return records[static_cast<std::size_t>(index)];
}

// Compares with the stable key, not the label that preset files use. If two records share a key,
// the first is found.
int Parameters::indexOfKey(const std::string &key) const {
    for (std::size_t i = 0; i < records.size(); ++i)
        if (records[i].key == key)
            return static_cast<int>(i);
    return -1;
}

// Copies the defaults directly, without the setters and their range limits. valueChanged runs
// after each record, so during the call for record i the later records still hold their old
// values.
void Parameters::resetToDefaults() {
    for (std::size_t i = 0; i < records.size(); ++i) {
        records[i].value = records[i].defaultValue;
        valueChanged(static_cast<int>(i));
    }
}

bool Parameters::writePreset(const std::string &path, const std::string &pluginName, const std::string &versionText) {
    // The values are taken through the getters, so a host-backed store saves what the
    // effect really uses.
    std::string text = "Plugin Name: " + pluginName + "\n" + "Version Number: " + versionText + "\n";
    for (std::size_t i = 0; i < records.size(); ++i) {
        const ParameterRecord &r = records[i];
        if ((r.flags & kFlagDisabled) || !writtenType(r.type))
            continue;
        const int index = static_cast<int>(i);
        std::string value;
        switch (r.type) {
        case kIntSlider:
        case kPopup:
        case kImageReference:
            value = std::to_string(getInt(index));
            break;
        case kFloatSlider:
            value = formatNumber(getFloat(index), r.defaultValue.d[0]);
            break;
        case kToggle:
            value = getBool(index) ? "true" : "false";
            break;
        case kText:
        case kText2:
            value = quoteText(getString(index));
            break;
        case kColour: {
            const Colour c = getColour(index);
            // The space after each number separates the parts; readPreset trims the last one.
            value = formatNumber(c.red, r.defaultValue.d[0]) + " " + formatNumber(c.green, r.defaultValue.d[1]) + " " +
                    formatNumber(c.blue, r.defaultValue.d[2]) + " ";
            break;
        }
        case kPoint: {
            const Point p = getPoint(index);
            value = formatNumber(p.x, r.defaultValue.d[0]) + " " + formatNumber(p.y, r.defaultValue.d[1]) + " ";
            break;
        }
        }
        text += r.label + ": " + value + "\n";
    }

    // "/a/b" gives folder "/a" and base "b", "/b" gives "/" and "b", and plain "b" gives "." and
    // "b". A path that ends in a slash has no file name and is refused below.
    const std::size_t slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    if (base.empty())
        return false;
    // The temporary file lies in the target's folder because rename works only within one file
    // system.
    std::string temp = folder + "/." + base + ".XXXXXX";
    // mkstemp writes the chosen name into temp, which the later rename and unlink use.
    const int fd = ::mkstemp(temp.data());
    if (fd < 0)
        return false;
    // A file that is replaced keeps its mode (and its owner where that may be given); a new
    // one gets the mode the user's umask leaves, as any file the user creates.
    struct stat old {};
    bool ok;
    // lstat does not follow a symbolic link, so a link at the target takes the branch for new
    // files.
    if (::lstat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
        // Giving a file away usually needs privileges, so a failure is ignored. This comes before
        // fchmod because a change of owner can clear mode bits.
        if (old.st_uid != ::geteuid() || old.st_gid != ::getegid())
            (void)!::fchown(fd, old.st_uid, old.st_gid);
        ok = ::fchmod(fd, old.st_mode & 07777) == 0;
    } else {
        // The mask can be read only by setting it, so it is put back at once. A mask of 022 gives
        // 0666 & ~022 = 0644.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        ok = ::fchmod(fd, 0666 & ~mask) == 0;
    }
    // The data is forced to disk before the rename, so that after a crash the target name does not
    // stand for an empty or partial file.
    ok = ok && writeAll(fd, text) && ::fsync(fd) == 0;
    // close stands first so that the descriptor is closed even when an earlier step failed; an
    // error it reports makes the save fail.
    ok = (::close(fd) == 0) && ok;
    // rename replaces a symbolic link at the target instead of writing through it.
    if (ok)
        ok = ::rename(temp.c_str(), path.c_str()) == 0;
    // After any failure the temporary file goes away and the previous preset is still in place.
    if (!ok)
        ::unlink(temp.c_str());
    return ok;
}

// Works in two passes: a fault anywhere in the file returns false before a record is changed.
bool Parameters::readPreset(const std::string &path) {
    std::string content;
    // The last line needs no line end: a preset edited by hand often lacks one.
    if (!readWholeFile(path, content) || content.empty() || content.find('\0') != std::string::npos)
        return false;

    // Every line is "key: value"; the first is the header and is not examined further.
    std::vector<std::pair<std::string, std::string>> entries;
    std::size_t start = 0;
    bool header = true;
    while (start < content.size()) {
        std::size_t end = content.find('\n', start);
        if (end == std::string::npos)
            end = content.size();
        const std::string line = content.substr(start, end - start);
        start = end + 1;
        // Blank lines are skipped except as the first line, where the missing colon makes the file
        // invalid.
        if (trimLeft(line).empty() && !header)
            continue;
        // The first colon divides the line, so a value may contain more of them, as in Title:
        // "a:b".
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos)
            return false;
        std::string key = trimRight(line.substr(0, colon));
        // Trimming the right end also removes the carriage return of files with CR LF line ends.
        // Spaces inside a quoted text are kept.
        std::string value = trimLeft(trimRight(line.substr(colon + 1)));
        if (key.size() > kMaxField || line.size() - colon - 1 > kMaxField)
            return false;
        if (!header)
            entries.emplace_back(std::move(key), std::move(value));
        header = false;
    }

    // New values of the saved records: their defaults, then what the file says.
    std::vector<ValueBlock> next(records.size());
    for (std::size_t i = 0; i < records.size(); ++i)
        next[i] = records[i].defaultValue;
    // An entry that matches no label is ignored, which is how the version line passes. If a label
    // occurs twice in the file, the later entry wins; records without an entry keep their default.
    for (const auto &[key, value] : entries) {
        for (std::size_t i = 0; i < records.size(); ++i) {
            const ParameterRecord &r = records[i];
            if (r.label != key || !writtenType(r.type))
                continue;
            switch (r.type) {
            case kIntSlider:
            case kPopup:
            case kImageReference: {
                const auto v = parseInt(value);
                if (!v)
                    return false;
                next[i].setInt(*v);
                break;
            }
            case kFloatSlider: {
                const auto v = parseDouble(value);
                if (!v)
                    return false;
                next[i].d[0] = *v;
                break;
            }
            case kToggle:
                // Only these exact lower-case words are accepted, the ones writePreset writes.
                if (value != "true" && value != "false")
                    return false;
                next[i].setBool(value == "true");
                break;
            case kText:
            case kText2: {
                const auto v = parseText(value);
                if (!v)
                    return false;
                next[i].s = *v;
                break;
            }
            case kColour:
                if (!parseNumbers(value, next[i].d, 3))
                    return false;
                break;
            case kPoint:
                if (!parseNumbers(value, next[i].d, 2))
                    return false;
                break;
            }
        }
    }

    // Applied through the setters: ranges are enforced, and a host-backed store sends the
    // values to the host.
    for (std::size_t i = 0; i < records.size(); ++i) {
        const int index = static_cast<int>(i);
        const ValueBlock &v = next[i];
        switch (records[i].type) {
        case kIntSlider:
        case kPopup:
        case kImageReference:
            setInt(v.asInt(), index);
            break;
        case kFloatSlider:
            setFloat(v.d[0], index);
            break;
        case kToggle:
            setBool(v.asBool(), index);
            break;
        case kText:
        case kText2:
            setString(v.s, index);
            break;
        case kColour:
            setColour(Colour{v.d[0], v.d[1], v.d[2]}, index);
            break;
        case kPoint: {
            // The file holds the point as getPoint gave it.
            setPoint(Point{v.d[0], v.d[1]}, index);
            break;
        }
        default:
            // Types without a line in the file have no value to read, so they go back to their
            // default, without a setter.
            records[i].value = records[i].defaultValue;
            break;
        }
    }
    // Called after all records are set, so each valueChanged call sees the complete preset.
    valueChangedAll();
    return true;
}

void Parameters::parameterHook(int) {}
void Parameters::valueChanged(int) {}

void Parameters::parameterHookAll() {
    for (std::size_t i = 0; i < records.size(); ++i)
        parameterHook(static_cast<int>(i));
}

void Parameters::valueChangedAll() {
    for (std::size_t i = 0; i < records.size(); ++i)
        valueChanged(static_cast<int>(i));
}

// Calls no hooks and leaves currentTime as it is; a caller that needs the change reported has to
// call valueChangedAll.
void Parameters::copyFrom(const Parameters &other) {
    if (&other != this) {
        records = other.records;
        listA = other.listA;
        listB = other.listB;
    }
    word = other.word;
    tag = other.tag;
}

// Every code except these three counts as supported, including codes outside the enumeration.
bool Parameters::typeSupported(int type) const {
    return type != kLocal2 && type != kHistogram && type != kGradient;
}

// Neither this nor the other getters check the record's type. The caller has to pick the matching
// one, because the value block is read as whatever is asked for.
double Parameters::getFloat(int index) {
    return record(index).value.d[0];
}
std::int32_t Parameters::getInt(int index) {
    return record(index).value.asInt();
}
bool Parameters::getBool(int index) {
    return record(index).value.asBool();
}
Colour Parameters::getColour(int index) {
    const ValueBlock &v = record(index).value;
    return Colour{v.d[0], v.d[1], v.d[2]};
}
// The store holds points before scaling unless kFlagAbsolutePoint is set. With a factor of 1920, a
// stored 0.5 is returned as 960.
Point Parameters::getPoint(int index) {
    const ParameterRecord &r = record(index);
    Point p{r.value.d[0], r.value.d[1]};
    if (!(r.flags & kFlagAbsolutePoint)) {
        float sx = 1.0f, sy = 1.0f;
        pointScale(&sx, &sy);
        p.x *= sx;
        p.y *= sy;
    }
    return p;
}
std::string Parameters::getString(int index) {
    return record(index).value.s;
}
std::int32_t Parameters::getReserved(int index) {
    // Called only for its index check; the result does not depend on the record.
    record(index);
    return 0;
}
std::array<double, 5> Parameters::getHistogram(int index) {
    record(index);
    return {0.0, 0.0, 1.0, 1.0, 1.0};
}
// Checks the index and leaves the caller's gradient unchanged.
void Parameters::getGradient(int index, Gradient &) {
    record(index);
}

// The getters with a time ignore it here. The qualified name keeps the call in this class, so a
// getter redefined in a derived class is not entered.
double Parameters::getFloatAt(int index, double) {
    return Parameters::getFloat(index);
}
std::int32_t Parameters::getIntAt(int index, double) {
    return Parameters::getInt(index);
}
bool Parameters::getBoolAt(int index, double) {
    return Parameters::getBool(index);
}
Colour Parameters::getColourAt(int index, double) {
    return Parameters::getColour(index);
}
Point Parameters::getPointAt(int index, double) {
    return Parameters::getPoint(index);
}
std::string Parameters::getStringAt(int index, double) {
    return Parameters::getString(index);
}
std::int32_t Parameters::getReservedAt(int index, double) {
    return Parameters::getReserved(index);
}
std::array<double, 5> Parameters::getHistogramAt(int index, double) {
    return Parameters::getHistogram(index);
}
void Parameters::getGradientAt(int index, Gradient &out, double) {
    Parameters::getGradient(index, out);
}

// Limits the value to the record's range: with a range of 0 to 10, -5 is stored as 0 and 12 as 10.
void Parameters::setFloat(double value, int index) {
    ParameterRecord &r = record(index);
    if (value < r.rangeMin.d[0])
        value = r.rangeMin.d[0];
    else if (value > r.rangeMax.d[0])
        value = r.rangeMax.d[0];
    r.value.d[0] = value;
}
void Parameters::setInt(std::int32_t value, int index) {
    ParameterRecord &r = record(index);
    // std::clamp requires that the lower bound is not above the upper one, which the inner max
    // ensures. With a minimum of 5 and a maximum of 2, both bounds are 5 and every value becomes
    // 5.
    r.value.setInt(std::clamp(value, r.rangeMin.asInt(), std::max(r.rangeMin.asInt(), r.rangeMax.asInt())));
}
void Parameters::setBool(bool value, int index) {
    record(index).value.setBool(value);
}
// The parts are stored as given; no range is applied to colours or points.
void Parameters::setColour(const Colour &value, int index) {
    ValueBlock &v = record(index).value;
    v.d[0] = value.red;
    v.d[1] = value.green;
    v.d[2] = value.blue;
}
// The inverse of getPoint: with a factor of 1920, 960 is stored as 0.5. Both must use the same
// flag and factors, or a point would move each time it is read and set again. The factors must not
// be zero.
void Parameters::setPoint(const Point &value, int index) {
    ParameterRecord &r = record(index);
    Point p = value;
    if (!(r.flags & kFlagAbsolutePoint)) {
        float sx = 1.0f, sy = 1.0f;
        pointScale(&sx, &sy);
        p.x /= sx;
        p.y /= sy;
    }
    r.value.d[0] = p.x;
    r.value.d[1] = p.y;
}
void Parameters::setString(const std::string &value, int index) {
    record(index).value.s = value;
}
// Nothing is stored and the index is not checked, unlike in getReserved.
void Parameters::setReserved(std::int32_t, int) {}
void Parameters::setHistogram(const std::array<double, 5> &, int) {}

// Stores the value as given, without the range limit of setFloat; setIntAt differs from setInt in
// the same way. The time is not used.
void Parameters::setFloatAt(double value, int index, double) {
    record(index).value.d[0] = value;
}
void Parameters::setIntAt(std::int32_t value, int index, double) {
    record(index).value.setInt(value);
}
// From here on the setters with a time drop it and use this class's plain setter.
void Parameters::setBoolAt(bool value, int index, double) {
    Parameters::setBool(value, index);
}
void Parameters::setColourAt(const Colour &value, int index, double) {
    Parameters::setColour(value, index);
}
void Parameters::setPointAt(const Point &value, int index, double) {
    Parameters::setPoint(value, index);
}
void Parameters::setStringAt(const std::string &value, int index, double) {
    Parameters::setString(value, index);
}
void Parameters::setReservedAt(std::int32_t, int, double) {}
void Parameters::setHistogramAt(const std::array<double, 5> &, int, double) {}

void Parameters::setEnabled(bool, int) {}
void Parameters::setHidden(bool, int) {}
int Parameters::spareParameterQuery() {
    return 0;
}
void Parameters::spareParameterHookA() {}
// Factors of 1 make stored and returned points equal in this class. getPoint and setPoint call
// this without qualification, and other factors act on both.
void Parameters::pointScale(float *x, float *y) {
    *x = 1.0f;
    *y = 1.0f;
}
void Parameters::spareParameterHookB() {}
void Parameters::spareParameterHookC() {}

} // namespace Vek::Host::Param
