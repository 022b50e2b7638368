/*
 * Moves parameter values between the effect and its host. A value accessor first has recordAt
 * check the index, then asks hostId for the id: 0 sends the call to the base class, another id
 * goes to a host API, whose refusal becomes an exception through require. The creation version
 * found at construction, together with the id and version tables, decides which ids count as
 * present, so changing any of them changes where values are read and written. The APIs for
 * strings, histograms and gradients are looked up when first needed and then kept in the object.
 */
#include "host/fxplug/Parameters.h"

#include <stdexcept>
#include <vector>

#include "host/fxplug/Host.h"

namespace Vek::Host::FxPlug {

namespace P = Vek::Host::Param;

namespace {
// Angles are radians in the host and degrees for callers of this class; only records flagged
// kFlagAngle are converted.
constexpr double kRadiansToDegrees = 57.29577951308232;
constexpr double kDegreesToRadians = 0.017453292519943295;

// Turns a false answer into std::invalid_argument. Callers pass "api && api->call(...)", so a
// missing API and a refused call end in the same exception with the same text.
void require(bool answer, const char *text) {
    if (!answer)
        throw std::invalid_argument(text);
}
} // namespace

// findCreationVersion is static and works from the argument alone, so it does not depend on
// members that are still being initialised. Either API pointer may stay null here; the accessors
// test it at each use.
Parameters::Parameters(Fx::FxAPIManager *manager)
    : apiManager(manager), retrieval(Fx::apiFor<Fx::FxParameterRetrievalAPI>(manager)),
      setting(Fx::apiFor<Fx::FxParameterSettingAPI>(manager)), creationVersion(findCreationVersion(manager)) {}

Parameters::~Parameters() = default;

// Gives the recorded version if it is not 0, 0 itself if the host is new enough for 0 to be
// meaningful, and kUnknownVersion otherwise.
std::uint32_t Parameters::findCreationVersion(Fx::FxAPIManager *manager) {
    auto *versioning = Fx::apiFor<Fx::FxVersioningAPI>(manager);
    if (!versioning)
        return kUnknownVersion;
    const std::uint32_t v = versioning->versionAtCreation();
    if (v != 0)
        return v;
    // 0 means "created before versions were recorded" only on hosts new enough to record
    // them; from an older host, or one we cannot name, it means nothing, and the newest
    // parameter set applies.
    auto caps = Fx::FxHostCapabilities::initWithAPIManager(manager);
    if (!caps)
        return kUnknownVersion;
    std::uint32_t threshold;
    // The order matters: the first matching host picks the threshold. hostIsFCE is called only
    // after respondsToSelector confirms that the capabilities object has it.
    if (caps->hostIsFCP())
        threshold = 0x6000000;
    else if (caps->respondsToSelector(Fx::sel("hostIsFCE")) && caps->hostIsFCE())
        threshold = 0x4000000;
    else if (caps->hostIsMotion())
        threshold = 0x3000000;
    else
        return kUnknownVersion;
    // For a host that answers hostIsFCP, version number 0x5000000 gives kUnknownVersion, while
    // 0x6000000 or above gives 0, which selects the oldest parameter set.
    return caps->hostVersionNumber() >= threshold ? 0 : kUnknownVersion;
}

// Accessors call this even when they ignore the record, because hostId does not reject an index
// past the end. The negative test comes first, since the cast would turn -1 into a huge unsigned
// number.
const P::ParameterRecord &Parameters::recordAt(int index) const {
    if (index < 0 || std::size_t(index) >= records.size())
        throw std::out_of_range("parameter index outside the records");
    return records[std::size_t(index)];
}

std::uint32_t Parameters::hostId(int index) const {
    if (index < 0)
        return 0;
    // Local types are never in the host, whatever the id table says about them.
    if (std::size_t(index) < records.size()) {
        const std::int32_t type = records[std::size_t(index)].type;
        if (type == P::kLocal || type == P::kLocal2)
            return 0;
    }
    // Without a table, ids follow record order from 1, so index 4 gets id 5. The added 1 keeps 0
    // free to mean "not in the host".
    if (!idTable)
        return std::uint32_t(index) + 1;
    const std::uint32_t id = idTable[index];
    // The first row whose version is at least creationVersion decides, so rows must be sorted by
    // rising version. Only a row with both fields 0 ends the table. With rows {1, 10} and {2, 14},
    // id 12 is absent for creation version 1 (12 > 10) but present for version 2.
    for (const ParameterVersion *v = versionTable; v && (v->version != 0 || v->maxId != 0); ++v)
        if (v->version >= creationVersion) {
            if (id > v->maxId)
                return 0;
            break;
        }
    // Reached also when no row matched, as with kUnknownVersion, and then no id is held back. An
    // entry of 0 in the id table comes out as 0 and so keeps that parameter in its record.
    return id;
}

bool Parameters::typeSupported(int type) const {
    return type != P::kText2 && type != P::kLocal2;
}

// Only the host path converts: a host value of 1.5708 in an angle record returns about 90, while
// the base class result is passed on unchanged.
double Parameters::getFloatAt(int index, double time) {
    const auto &r = recordAt(index);
    const std::uint32_t id = hostId(index);
    if (id == 0)
        return Base::getFloatAt(index, time);
    double v = 0;
    require(retrieval && retrieval->getFloatValue(&v, id, time), "getFloatValue failed");
    return (r.flags & P::kFlagAngle) ? v * kRadiansToDegrees : v;
}

std::int32_t Parameters::getIntAt(int index, double time) {
    recordAt(index);
    const std::uint32_t id = hostId(index);
    if (id == 0)
        return Base::getIntAt(index, time);
    std::int32_t v = 0;
    require(retrieval && retrieval->getIntValue(&v, id, time), "getIntValue failed");
    return v;
}

bool Parameters::getBoolAt(int index, double time) {
    recordAt(index);
    const std::uint32_t id = hostId(index);
    if (id == 0)
        return Base::getBoolAt(index, time);
    bool v = false;
    require(retrieval && retrieval->getBoolValue(&v, id, time), "getBoolValue failed");
    return v;
}

P::Colour Parameters::getColourAt(int index, double time) {
    recordAt(index);
    const std::uint32_t id = hostId(index);
    if (id == 0)
        return Base::getColourAt(index, time);
    P::Colour c;
    require(retrieval && retrieval->getRedValue(&c.red, &c.green, &c.blue, id, time), "getRedValue failed");
    return c;
}

P::Point Parameters::getPointAt(int index, double time) {
    recordAt(index);
    const std::uint32_t id = hostId(index);
    if (id == 0)
        return Base::getPointAt(index, time);
    P::Point p;
    require(retrieval && retrieval->getXValue(&p.x, &p.y, id, time), "getXValue failed");
    return p;
}

// The host call takes no time, so time matters only when the base class answers.
std::string Parameters::getStringAt(int index, double time) {
    const auto &r = recordAt(index);
    const std::uint32_t id = hostId(index);
    if (id == 0)
        return Base::getStringAt(index, time);
    if (!stringRetrieval)
        stringRetrieval = Fx::apiFor<Fx::FxParameterRetrievalAPI_v2>(apiManager);
    // Without the string API, setStringAt drops writes to this parameter, so the record's default
    // is the value to report.
    if (!stringRetrieval)
        return r.defaultValue.s;
    std::string v;
    require(stringRetrieval->getStringParameterValue(&v, id), "getStringParameterValue failed");
    return v;
}

std::array<double, 5> Parameters::getHistogramAt(int index, double time) {
    recordAt(index);
    const std::uint32_t id = hostId(index);
    if (id == 0)
        return Base::getHistogramAt(index, time);
    // A failed lookup leaves the pointer null, so the next call asks the host again.
    if (!optionalRetrieval)
        optionalRetrieval = Fx::apiFor<Fx::FxOptionalParameterRetrievalAPI>(apiManager);
    if (!optionalRetrieval)
        return Base::getHistogramAt(index, time);
    std::array<double, 5> h{};
    require(optionalRetrieval->getHistogramBlackIn(&h[0], &h[1], &h[2], &h[3], &h[4], 0, id, time),
            "getHistogramBlackIn failed");
    return h;
}

void Parameters::getGradientAt(int index, P::Gradient &out, double time) {
    recordAt(index);
    const std::uint32_t id = hostId(index);
    if (id == 0)
        return Base::getGradientAt(index, out, time);
    if (!optionalRetrieval)
        optionalRetrieval = Fx::apiFor<Fx::FxOptionalParameterRetrievalAPI>(apiManager);
    if (!optionalRetrieval)
        return Base::getGradientAt(index, out, time);
    // The caller's buffer gives the sample count: four channels per sample, as floats.
    const std::size_t samples = out.stops.size() / 4;
    // Integer division drops an incomplete sample: 10 stops give 2 samples and 8 floats, and the
    // last 2 stops keep their old values. Filling a separate buffer first also leaves the caller's
    // stops untouched if the host call fails.
    std::vector<float> buffer(samples * 4);
    require(optionalRetrieval->getGradientSamples(buffer.data(), std::uint32_t(samples), 32, id, time),
            "getGradientSamples failed");
    for (std::size_t i = 0; i < buffer.size(); ++i)
        out.stops[i] = buffer[i];
}

void Parameters::setFloatAt(double value, int index, double time) {
    const auto &r = recordAt(index);
    const std::uint32_t id = hostId(index);
    if (id == 0)
        return Base::setFloatAt(value, index, time);
    // Reverses the conversion in getFloatAt, so 180 is sent as about 3.14159. It must stay below
    // the base class branch, which takes the caller's value as it is.
    if (r.flags & P::kFlagAngle)
        value *= kDegreesToRadians;
    require(setting && setting->setFloatValue(value, id, time), "setFloatValue failed");
}

void Parameters::setIntAt(std::int32_t value, int index, double time) {
    recordAt(index);
    const std::uint32_t id = hostId(index);
    if (id == 0)
        return Base::setIntAt(value, index, time);
    require(setting && setting->setIntValue(value, id, time), "setIntValue failed");
}

void Parameters::setBoolAt(bool value, int index, double time) {
    recordAt(index);
    const std::uint32_t id = hostId(index);
    if (id == 0)
        return Base::setBoolAt(value, index, time);
    require(setting && setting->setBoolValue(value, id, time), "setBoolValue failed");
}

void Parameters::setColourAt(const P::Colour &value, int index, double time) {
    recordAt(index);
    const std::uint32_t id = hostId(index);
    if (id == 0)
        return Base::setColourAt(value, index, time);
    require(setting && setting->setRedValue(value.red, value.green, value.blue, id, time), "setRedValue failed");
}

void Parameters::setPointAt(const P::Point &value, int index, double time) {
    recordAt(index);
    const std::uint32_t id = hostId(index);
    if (id == 0)
        return Base::setPointAt(value, index, time);
    require(setting && setting->setXValue(value.x, value.y, id, time), "setXValue failed");
}

void Parameters::setStringAt(const std::string &value, int index, double time) {
    recordAt(index);
    const std::uint32_t id = hostId(index);
    if (id == 0)
        return Base::setStringAt(value, index, time);
    if (!stringSetting)
        stringSetting = Fx::apiFor<Fx::FxParameterSettingAPI_v2>(apiManager);
    if (!stringSetting)
        return; // the host cannot take strings: the write is dropped
    require(stringSetting->setStringParameterValue(value, id), "setStringParameterValue failed");
}

void Parameters::setHistogramAt(const std::array<double, 5> &value, int index, double time) {
    recordAt(index);
    const std::uint32_t id = hostId(index);
    if (id == 0)
        return Base::setHistogramAt(value, index, time);
    if (!optionalSetting)
        optionalSetting = Fx::apiFor<Fx::FxOptionalParameterSettingAPI>(apiManager);
    // As with strings, a host without this API makes the write a silent no-op, while a call the
    // host refuses throws.
    if (!optionalSetting)
        return;
    require(optionalSetting->setHistogramBlackIn(value[0], value[1], value[2], value[3], value[4], 0, id, time),
            "setHistogramBlackIn failed");
}

// Sets or clears one flag by reading the host's flags, changing the bit and writing them all back;
// writing the bit alone would wipe the others. Clearing 4 in flags 5 leaves 1. A parameter without
// a host id has no host flags, so the call does nothing.
void Parameters::changeFlags(int index, std::uint32_t bit, bool set) {
    recordAt(index);
    const std::uint32_t id = hostId(index);
    if (id == 0)
        return;
    std::uint32_t flags = 0;
    require(retrieval && retrieval->getParameterFlags(&flags, id), "getParameterFlags failed");
    flags = set ? (flags | bit) : (flags & ~bit);
    require(setting && setting->setParameterFlags(flags, id), "setParameterFlags failed");
}

void Parameters::setEnabled(bool enabled, int index) {
    // The host's flag means disabled, hence the negation: enabling clears the bit.
    changeFlags(index, Fx::kFxParameterFlag_DISABLED, !enabled);
}

void Parameters::setHidden(bool hidden, int index) {
    changeFlags(index, Fx::kFxParameterFlag_HIDDEN, hidden);
}

} // namespace Vek::Host::FxPlug
