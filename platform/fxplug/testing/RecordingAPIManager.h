#pragma once

// An in-memory host for unit tests: every API of the stand-in, with a call log, answers
// that a test can program, protocols that can be withheld, parameter values kept per id,
// real threads for the fan-out, host memory, progress with a programmable cancel,
// windows, and images by time.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fxplug/APIs.h"

namespace Fx::Testing {

// One parameter as the host keeps it.
struct HostParameter {
    std::string kind; // "float", "int", "angle", "toggle", "popup", "color", "point", "group", "image",
                      // "string", "push", "help", "histogram", "gradient"
    std::string name;
    std::uint32_t id = 0;
    std::uint32_t flags = 0;
    double value[3] = {0, 0, 0}; // floats, angles (radians), colours, points
    std::int32_t intValue = 0;   // ints, popups
    bool boolValue = false;
    std::string stringValue;
    std::vector<std::string> entries;
    Selector selector;
    double histogram[5] = {0, 0, 1, 1, 1};
};

class RecordingAPIManager : public FxAPIManager {
public:
    RecordingAPIManager();
    ~RecordingAPIManager() override;

    FxAPI *apiForProtocol(Protocol protocol) override;

    // Protocols the host does not offer; "FxHostCapabilitiesFactory" withholds the
    // capabilities class.
    void withhold(const std::string &protocol);
    void offer(const std::string &protocol);
    bool offers(const std::string &protocol) const;

    // The call log: one line per API call, the message's full selector followed by its
    // arguments (texts quoted, doubles with 17 digits), in call order.
    std::vector<std::string> calls() const;
    // The lines whose selector starts with prefix.
    std::vector<std::string> callsOf(const std::string &prefix) const;
    void clearCalls();
    // Lines of apiForProtocol requests are kept apart: "apiForProtocol: Name".
    std::vector<std::string> protocolRequests() const;

    // Makes every call whose full selector starts with prefix answer NO (or nil).
    void failSelector(const std::string &prefix);
    void clearFailures();

    // Parameters, as created or set.
    std::map<std::uint32_t, HostParameter> parameters() const;
    std::vector<std::uint32_t> creationOrder() const;
    HostParameter &parameter(std::uint32_t id); // creates an entry when missing
    bool hasParameter(std::uint32_t id) const;

    // Versioning answer.
    std::uint32_t versionAtCreation = 0;

    // Capabilities (with the factory offered).
    struct Capabilities {
        bool fcp = false;
        bool fce = false;
        bool answersFce = true; // respondsToSelector(hostIsFCE)
        bool motion = false;
        std::uint32_t version = 0;
        bool temporalBitmaps = true;
        bool floatARGB = false;
    } capabilities;

    // Resources.
    std::uint32_t cores = 4;
    std::atomic<std::uint32_t> lastThreadCount{0};
    std::atomic<int> fanOuts{0};
    std::atomic<int> failAllocations{0}; // the next n allocations answer nil
    std::size_t outstandingBlocks() const;
    std::vector<std::size_t> allocationSizes() const;
    std::atomic<int> frees{0};

    // Progress: reports as percentages, the cancel answers.
    std::vector<float> progressReports() const;
    std::atomic<bool> cancelled{false}; // what userHasCancelled and updateProgress answer
    std::atomic<int> cancelAtReport{0}; // the k-th updateProgress (from 1) starts answering YES
    std::atomic<int> cancelQueries{0};

    // Windows the plug-in made and has not destroyed.
    std::vector<NSWindow *> windows() const;
    std::atomic<int> windowsCreated{0};
    std::atomic<int> windowsDestroyed{0};

    // Images: the effect's input by time, image-reference parameters by (id, time).
    void setInputBitmap(double time, std::shared_ptr<FxBitmap> bitmap);
    void setInputTexture(double time, std::shared_ptr<FxTexture> texture);
    void setParameterBitmap(std::uint32_t id, double time, std::shared_ptr<FxBitmap> bitmap);
    void setParameterTexture(std::uint32_t id, double time, std::shared_ptr<FxTexture> texture);

    struct Apis;

private:
    friend struct Apis;
    void record(std::string line);
    bool failing(const std::string &selector) const;

    mutable std::mutex mutex_;
    std::set<std::string> withheld_;
    std::vector<std::string> failures_;
    std::vector<std::string> calls_;
    std::vector<std::string> protocolRequests_;
    std::map<std::uint32_t, HostParameter> parameters_;
    std::vector<std::uint32_t> creationOrder_;
    std::set<void *> blocks_;
    std::vector<std::size_t> allocationSizes_;
    std::vector<float> reports_;
    std::vector<std::unique_ptr<NSWindow>> windows_;
    std::map<double, std::shared_ptr<FxBitmap>> inputBitmaps_;
    std::map<double, std::shared_ptr<FxTexture>> inputTextures_;
    std::map<std::pair<std::uint32_t, double>, std::shared_ptr<FxBitmap>> parameterBitmaps_;
    std::map<std::pair<std::uint32_t, double>, std::shared_ptr<FxTexture>> parameterTextures_;
    std::unique_ptr<Apis> apis_;
};

// Formats one argument of a log line.
std::string logArg(const std::string &text);
std::string logArg(const char *text);
std::string logArg(double value);
std::string logArg(bool value);
std::string logArg(std::int32_t value);
std::string logArg(std::uint32_t value);
std::string logArg(Selector selector);
std::string logArg(const std::vector<std::string> &items);

} // namespace Fx::Testing
