#pragma once

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "effect/ParameterRecord.h"

namespace Vek::Host::Param {

struct Colour {
    double red = 0.0, green = 0.0, blue = 0.0;
};

struct Point {
    double x = 0.0, y = 0.0;
};

// A gradient value; the base store has none and leaves one unchanged.
struct Gradient {
    std::vector<double> stops;
};

// The effect's host-independent parameter store: an ordered list of records, read and
// written by index. On its own it keeps the values in its records; the host-backed store
// derives from it and sends the getters and setters to the host. A getter or setter on an
// index outside the record list throws std::out_of_range.
class Parameters {
public:
    Parameters() = default;
    Parameters(const Parameters &other);
    Parameters &operator=(const Parameters &) = delete;

    std::vector<ParameterRecord> records;
    std::vector<std::set<std::string>> listA;
    std::vector<std::set<std::string>> listB;
    std::uint64_t word = 0;
    std::int32_t tag = 0;
    // The time at which a host-backed store reads and writes current values; the base
    // store keeps it and otherwise ignores it.
    double currentTime = 0.0;

    virtual ~Parameters();
    virtual void resetToDefaults();
    // Saves the current values as a preset text file. The file is written under a
    // temporary name in the target's folder and renamed over the target, so a failed
    // write leaves the old file whole and a symbolic link at the target is replaced, never
    // followed. Answers false when the file could not be written.
    virtual bool writePreset(const std::string &path, const std::string &pluginName, const std::string &versionText);
    // Loads a preset text file. The whole file is read and checked first; only a readable,
    // well-formed file changes values (those it names; every other saved value returns to
    // its default). Answers false, with nothing changed, otherwise.
    virtual bool readPreset(const std::string &path);
    virtual void parameterHook(int index);
    virtual void valueChanged(int index);
    // Runs parameterHook for every record, for a subclass whose hook reacts to each one.
    virtual void parameterHookAll();
    virtual void valueChangedAll();
    virtual void copyFrom(const Parameters &other);
    virtual bool typeSupported(int type) const;

    virtual double getFloat(int index);
    virtual std::int32_t getInt(int index);
    virtual bool getBool(int index);
    virtual Colour getColour(int index);
    virtual Point getPoint(int index);
    virtual std::string getString(int index);
    virtual std::int32_t getReserved(int index);
    virtual std::array<double, 5> getHistogram(int index);
    virtual void getGradient(int index, Gradient &out);

    virtual double getFloatAt(int index, double time);
    virtual std::int32_t getIntAt(int index, double time);
    virtual bool getBoolAt(int index, double time);
    virtual Colour getColourAt(int index, double time);
    virtual Point getPointAt(int index, double time);
    virtual std::string getStringAt(int index, double time);
    // The value of a kind no record of this effect holds; a store with such records overrides it.
    virtual std::int32_t getReservedAt(int index, double time);
    virtual std::array<double, 5> getHistogramAt(int index, double time);
    virtual void getGradientAt(int index, Gradient &out, double time);

    // The setters clamp integers and floats to the record's range (NaN is stored as is).
    virtual void setFloat(double value, int index);
    virtual void setInt(std::int32_t value, int index);
    virtual void setBool(bool value, int index);
    virtual void setColour(const Colour &value, int index);
    virtual void setPoint(const Point &value, int index);
    virtual void setString(const std::string &value, int index);
    // Stores a value of that kind; nothing here.
    virtual void setReserved(std::int32_t value, int index);
    virtual void setHistogram(const std::array<double, 5> &value, int index);

    // The time-taking setters store integers and floats unclamped.
    virtual void setFloatAt(double value, int index, double time);
    virtual void setIntAt(std::int32_t value, int index, double time);
    virtual void setBoolAt(bool value, int index, double time);
    virtual void setColourAt(const Colour &value, int index, double time);
    virtual void setPointAt(const Point &value, int index, double time);
    virtual void setStringAt(const std::string &value, int index, double time);
    // The same at a time; nothing here.
    virtual void setReservedAt(std::int32_t value, int index, double time);
    virtual void setHistogramAt(const std::array<double, 5> &value, int index, double time);

    virtual void setEnabled(bool enabled, int index);
    virtual void setHidden(bool hidden, int index);
    // Spare: a host-backed store answers a further question of a number here; 0 in the base.
    virtual int spareParameterQuery();
    // Spare: a host-backed store runs a step of its own here; nothing in the base.
    virtual void spareParameterHookA();
    virtual void pointScale(float *x, float *y);
    // Spare, as spareParameterHookA.
    virtual void spareParameterHookB();
    // Spare, as spareParameterHookA.
    virtual void spareParameterHookC();

    // Index of the record with that key, or -1.
    int indexOfKey(const std::string &key) const;

protected:
    ParameterRecord &record(int index);
};

} // namespace Vek::Host::Param
