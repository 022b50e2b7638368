/*
 * Declares a parameter store that answers from the host where it can and from its records
 * elsewhere. Accessors without a time forward to their "At" counterparts with the inherited
 * currentTime, so the host access itself is written once per value type. The "At" forms depend on
 * hostId, which reads the records, the id and version tables and creationVersion. Whoever builds a
 * store must therefore fill the records before using the accessors, and set the tables if ids are
 * not simply the record order.
 */
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "effect/Parameters.h"
#include "fxplug/APIs.h"

namespace Vek::Host::FxPlug {

// Only pointers to these types are held here, so declarations are enough; code that reads the rows
// needs the full definitions.
struct ParameterVersion;
struct ParameterAction;

// The effect's parameter store with its values in the host: every parameter the host has
// is read and written through the host's parameter APIs at a time; the others (local
// types, and parameters the effect version that created the instance did not define)
// keep their values in their records.
class Parameters : public Vek::Host::Param::Parameters {
public:
    using Base = Vek::Host::Param::Parameters;
    // Higher than the versions a table would normally list, so no row matches in hostId and the
    // newest parameter set applies.
    static constexpr std::uint32_t kUnknownVersion = 0x7FFFFFFF;

    explicit Parameters(Fx::FxAPIManager *apiManager);
    // Copies the API and table pointers as they are, so a copy talks to the same host objects as
    // its source, but has its own pointer members to fill by later lookups.
    Parameters(const Parameters &other) = default;
    ~Parameters() override;

    // The host id of record i; 0 when the parameter is not in the host.
    std::uint32_t hostId(int index) const;
    // The version of the effect that created this instance in the host.
    static std::uint32_t findCreationVersion(Fx::FxAPIManager *apiManager);

    // False for kText2 and kLocal2. Supported does not mean held by the host: kLocal passes here,
    // yet hostId gives it 0.
    bool typeSupported(int type) const override;

    // Set currentTime before using the forms without a time, as it decides the moment they read or
    // write.
    double getFloat(int index) override { return getFloatAt(index, currentTime); }
    std::int32_t getInt(int index) override { return getIntAt(index, currentTime); }
    bool getBool(int index) override { return getBoolAt(index, currentTime); }
    Vek::Host::Param::Colour getColour(int index) override { return getColourAt(index, currentTime); }
    Vek::Host::Param::Point getPoint(int index) override { return getPointAt(index, currentTime); }
    std::string getString(int index) override { return getStringAt(index, currentTime); }
    std::array<double, 5> getHistogram(int index) override { return getHistogramAt(index, currentTime); }
    void getGradient(int index, Vek::Host::Param::Gradient &out) override { getGradientAt(index, out, currentTime); }

    double getFloatAt(int index, double time) override;
    std::int32_t getIntAt(int index, double time) override;
    bool getBoolAt(int index, double time) override;
    Vek::Host::Param::Colour getColourAt(int index, double time) override;
    Vek::Host::Param::Point getPointAt(int index, double time) override;
    std::string getStringAt(int index, double time) override;
    std::array<double, 5> getHistogramAt(int index, double time) override;
    // The caller sizes out.stops beforehand; that size sets how many samples are requested.
    void getGradientAt(int index, Vek::Host::Param::Gradient &out, double time) override;

    void setFloat(double value, int index) override { setFloatAt(value, index, currentTime); }
    void setInt(std::int32_t value, int index) override { setIntAt(value, index, currentTime); }
    void setBool(bool value, int index) override { setBoolAt(value, index, currentTime); }
    void setColour(const Vek::Host::Param::Colour &value, int index) override {
        setColourAt(value, index, currentTime);
    }
    void setPoint(const Vek::Host::Param::Point &value, int index) override { setPointAt(value, index, currentTime); }
    void setString(const std::string &value, int index) override { setStringAt(value, index, currentTime); }
    void setHistogram(const std::array<double, 5> &value, int index) override {
        setHistogramAt(value, index, currentTime);
    }

    void setFloatAt(double value, int index, double time) override;
    void setIntAt(std::int32_t value, int index, double time) override;
    void setBoolAt(bool value, int index, double time) override;
    void setColourAt(const Vek::Host::Param::Colour &value, int index, double time) override;
    void setPointAt(const Vek::Host::Param::Point &value, int index, double time) override;
    void setStringAt(const std::string &value, int index, double time) override;
    void setHistogramAt(const std::array<double, 5> &value, int index, double time) override;

    void setEnabled(bool enabled, int index) override;
    void setHidden(bool hidden, int index) override;

    // The API objects and the manager are not owned: nothing here deletes them, and they must
    // outlive the store.
    Fx::FxAPIManager *apiManager;
    Fx::FxParameterRetrievalAPI *retrieval = nullptr;
    Fx::FxParameterSettingAPI *setting = nullptr;
    // The four pointers from here on stay null until an accessor needs them, which is why even
    // getters modify the object.
    Fx::FxParameterRetrievalAPI_v2 *stringRetrieval = nullptr;
    Fx::FxParameterSettingAPI_v2 *stringSetting = nullptr;
    Fx::FxOptionalParameterRetrievalAPI *optionalRetrieval = nullptr;
    Fx::FxOptionalParameterSettingAPI *optionalSetting = nullptr;
    // Indexed by record index, so it needs an entry for each record; null means that ids are index
    // + 1.
    const std::uint32_t *idTable = nullptr;
    // Rows by rising version, ended by a row of zeros; null means that no id is held back. It is
    // consulted only when idTable is set.
    const ParameterVersion *versionTable = nullptr;
    const ParameterAction *actionTable = nullptr;
    // Can be overwritten after construction, for example with kUnknownVersion to number the full
    // parameter set regardless of the instance's age.
    std::uint32_t creationVersion = kUnknownVersion;

private:
    // Throws std::out_of_range for a bad index, unlike hostId, which answers 0 for a negative one.
    const Vek::Host::Param::ParameterRecord &recordAt(int index) const;
    void changeFlags(int index, std::uint32_t bit, bool set);
};

} // namespace Vek::Host::FxPlug
