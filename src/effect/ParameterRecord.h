#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace Vek::Host::Param {

// The type code of a parameter record.
enum ParameterType : std::int32_t {
    kLocal = 0, // kept only in the store, never a host control
    kIntSlider = 1,
    kFloatSlider = 2, // an angle slider when flag kFlagAngle is set
    kToggle = 3,
    kText = 4,
    kPopup = 5,
    kText2 = 6,
    kColour = 7,
    kPoint = 8,
    kGroupStart = 9,
    kGroupEnd = 10,
    kImageReference = 11,
    kLocal2 = 12,
    kPushButton = 13,
    kHistogram = 14,
    kGradient = 15,
};

// Flag bits of a record.
enum ParameterFlag : std::uint32_t {
    kFlagAbsolutePoint = 0x1, // a point in absolute units: not scaled by pointScale
    kFlagAngle = 0x2,         // degrees in the store, radians in the host
    kFlagDisabled = 0x10,     // created greyed out; not written to preset files
    kFlagHidden = 0x20,
    kFlagNotAnimatable = 0x40,
    kFlagCollapsed = 0x100,
    kFlagNotSaved = 0x4000,
};

// One value of a record. Its representation follows the record's type: a 32-bit integer
// in the first four bytes (integer sliders, popups, image references), a byte in the first
// byte (toggles), the first double (float sliders), three doubles (colours), two doubles
// (points) or the string (texts). The host bridge reads the blocks in this layout.
struct ValueBlock {
    double d[3] = {0.0, 0.0, 0.0};
    std::string s;

    std::int32_t asInt() const {
        std::int32_t v;
        std::memcpy(&v, d, sizeof v);
        return v;
    }
    void setInt(std::int32_t v) { std::memcpy(d, &v, sizeof v); }
    bool asBool() const {
        unsigned char b;
        std::memcpy(&b, d, 1);
        return b != 0;
    }
    void setBool(bool v) {
        const unsigned char b = v ? 1 : 0;
        std::memcpy(d, &b, 1);
    }

    static ValueBlock ofInt(std::int32_t v) {
        ValueBlock b;
        b.setInt(v);
        return b;
    }
    static ValueBlock ofFloat(double v) {
        ValueBlock b;
        b.d[0] = v;
        return b;
    }
    static ValueBlock ofBool(bool v) {
        ValueBlock b;
        b.setBool(v);
        return b;
    }
};

// One parameter: what the control is and its current value.
struct ParameterRecord {
    std::int32_t type = kLocal;
    std::string label; // shown to the user; also the name in preset files
    std::string key;   // stable identifier
    std::uint64_t word = 0;
    std::vector<std::int32_t> itemValues;
    std::vector<std::string> popupItems;
    ValueBlock value;
    ValueBlock defaultValue;
    ValueBlock sliderMin;
    ValueBlock sliderMax;
    ValueBlock rangeMin;
    ValueBlock rangeMax;
    std::uint32_t flags = 0;
    double scale = 1.0;
    std::int64_t tag = -1;

    // Appends a popup item; the slider and range maxima follow the item count.
    void addPopupItem(const std::string &item) {
        popupItems.push_back(item);
        itemValues.push_back(0);
        const auto last = static_cast<std::int32_t>(popupItems.size()) - 1;
        sliderMax.setInt(last);
        rangeMax.setInt(last);
    }
};

} // namespace Vek::Host::Param
