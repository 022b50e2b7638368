/*
 * Connects an effect to an FxPlug host: it declares the parameters, says which input frames a
 * render needs, and runs the render. A bind comes first, since the other methods use the API
 * manager, principal object and render record it stores. Work on parameters goes through a store
 * made for that call by parameterStore. renderOutput swaps textures for bitmaps where needed,
 * wraps the images in layers, collects requests from framesNeeded, then goes through
 * fetchAndRender and render to renderFrame. The current images and frame list are plain members
 * without a lock, so one object carries one render at a time.
 */
#include "host/fxplug/Host.h"

#include <sys/utsname.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>

#include "cgl/CGL.h"
#include "core/Exception.h"
#include "fxplug/Runtime.h"
#include "host/fxplug/HostFrameList.h"
#include "host/fxplug/Layer.h"
#include "host/fxplug/Parameters.h"
#include "host/fxplug/TextureBitmapBridge.h"
#include "host/fxplug/TextureTransfer.h"

namespace Vek::Host::FxPlug {

using Vek::Host::Param::ParameterRecord;
namespace P = Vek::Host::Param;

PluginProtocol::~PluginProtocol() = default;

Host::Host() = default;

Host::~Host() = default;

void Host::bind(Fx::FxAPIManager *manager, PluginProtocol *principalObject) {
    // Built at the first bind and kept from then on, even when a later bind brings another
    // manager; the resources API below is looked up afresh each time.
    if (!capabilities)
        capabilities = Fx::FxHostCapabilities::initWithAPIManager(manager);
    apiManager = manager;
    principal = principalObject;
    progressHandle = nullptr;
    cancelled = false;
    progressLookupPending = true;
    currentInput = currentOutput = nullptr;
    resources = Fx::apiFor<Fx::FxHostResourcesAPI>(manager);
    // Holds until the next bind, unless renderOutput clears it after swapping the host's textures
    // for bitmaps.
    temporalBitmapsUsable = supportsTemporalBitmaps();
    textureFrameNoted = false;
}

// The plain bind leaves renderInfo and imageInfo as they were, so only this form refreshes what
// renderScale and frameSetupDefault read. renderOutput may still replace imageInfo.
void Host::bindRender(Fx::FxAPIManager *manager, PluginProtocol *principalObject, const Fx::FxRenderInfo &render,
                      const Fx::FxImageInfo &image) {
    bind(manager, principalObject);
    renderInfo = render;
    imageInfo = image;
}

void Host::renderScale(float &x, float &y) const {
    x = float(renderInfo.scaleX);
    y = float(renderInfo.scaleY);
}

namespace {

// Translates bit by bit, and record flags without a branch here are dropped. Hidden sets two host
// flags, so a record that is hidden and collapsed comes out with three.
std::uint32_t hostFlags(std::uint32_t recordFlags) {
    std::uint32_t f = 0;
    if (recordFlags & P::kFlagDisabled)
        f |= Fx::kFxParameterFlag_DISABLED;
    if (recordFlags & P::kFlagHidden)
        f |= Fx::kFxParameterFlag_HIDDEN | Fx::kFxParameterFlag_DONT_DISPLAY_IN_DASHBOARD;
    if (recordFlags & P::kFlagNotAnimatable)
        f |= Fx::kFxParameterFlag_NOT_ANIMATABLE;
    if (recordFlags & P::kFlagCollapsed)
        f |= Fx::kFxParameterFlag_COLLAPSED;
    if (recordFlags & P::kFlagNotSaved)
        f |= Fx::kFxParameterFlag_DONT_SAVE;
    return f;
}

// The store as a host-backed one; a store of another kind has no host ids.
Parameters &hostStore(Host::Store &store) {
    auto *p = dynamic_cast<Parameters *>(&store);
    if (!p)
        throw std::invalid_argument("parameter store is not bound to the host");
    return *p;
}

} // namespace

// Walks the records of a temporary store in order and makes one host call per supported record.
// The v2 interface is preferred because text fields and push buttons exist only there; the older
// one serves for the rest. With neither, nothing is made and the answer is false.
bool Host::addParameters() {
    auto *creation2 = Fx::apiFor<Fx::FxParameterCreationAPI_v2>(apiManager);
    Fx::FxParameterCreationAPI *creation = creation2;
    if (!creation)
        creation = Fx::apiFor<Fx::FxParameterCreationAPI>(apiManager);
    auto *optional = Fx::apiFor<Fx::FxOptionalParameterCreationAPI>(apiManager);
    if (!creation)
        return false;

    // Only the definitions are needed here, so this store goes away when the method returns; later
    // calls build or copy their own.
    std::unique_ptr<Store> owned(newParameters());
    Parameters &store = hostStore(*owned);
    defineParameters(store);
    // While parameters are made the version table withholds none of them.
    store.creationVersion = 0x7FFFFFFF;

    bool answer = true;
    std::uint32_t nextId = 1;
    for (std::size_t i = 0; i < store.records.size(); ++i) {
        const ParameterRecord &r = store.records[i];
        if (!isSupported(r))
            continue;
        const std::string &name = r.label;
        // With an id table the id hangs on the record's index, so a skipped record does not shift
        // the ids of those after it.
        const std::uint32_t id = idTable ? store.hostId(int(i)) : nextId++;
        const std::uint32_t flags = hostFlags(r.flags);
        const auto &d = r.defaultValue;
        switch (r.type) {
        case P::kIntSlider:
            answer = creation->addIntSliderWithName(name, id, d.asInt(), r.rangeMin.asInt(), r.rangeMax.asInt(),
                                                    r.sliderMin.asInt(), r.sliderMax.asInt(), 1, flags);
            break;
        case P::kFloatSlider:
            // An angle gets the whole range of a float as its limits, and the record's own range
            // and slider bounds are not used.
            if (r.flags & P::kFlagAngle)
                answer = creation->addAngleSliderWithName(name, id, d.d[0], -3.4028234663852886e38,
                                                          3.4028234663852886e38, flags | Fx::kFxParameterFlag_IS_ANGLE);
            else
                answer = creation->addFloatSliderWithName(name, id, d.d[0], r.rangeMin.d[0], r.rangeMax.d[0],
                                                          r.sliderMin.d[0], r.sliderMax.d[0], 0.01, flags);
            break;
        case P::kToggle:
            answer = creation->addToggleButtonWithName(name, id, d.asBool(), flags);
            break;
        case P::kText:
        case P::kText2:
            // Without the v2 interface the text field is passed over and the answer stays what the
            // previous record left.
            if (creation2)
                answer = creation2->addStringParameterWithName(name, id, d.s, flags);
            break;
        case P::kPopup: {
            std::vector<std::string> entries;
            try {
                entries.assign(r.popupItems.begin(), r.popupItems.end());
            } catch (const std::bad_alloc &) {
                // The break leaves the switch and not the loop: this menu is not made, but the
                // records after it still are.
                answer = false;
                break;
            }
            answer = creation->addPopupMenuWithName(name, id, std::uint32_t(d.asInt()), entries, flags);
            break;
        }
        case P::kColour:
            answer = creation->addColorParameterWithName(name, id, d.d[0], d.d[1], d.d[2], flags);
            break;
        case P::kPoint:
            answer = creation->addPointParameterWithName(name, id, d.d[0], d.d[1], flags);
            break;
        // The host nests by the order of the calls, so the records between a start and its end
        // land in that group. Reordering records therefore changes the layout the user sees.
        case P::kGroupStart:
            answer = creation->startParameterSubGroup(name, id, flags);
            break;
        case P::kGroupEnd:
            answer = creation->endParameterSubGroup();
            break;
        case P::kImageReference:
            answer = creation->addImageReferenceWithName(name, id, flags);
            break;
        case P::kPushButton:
            if (creation2) {
                Fx::Selector action;
                // The table ends at an entry with a null selector, and the first entry for this
                // record wins. A button without an entry is still made, with a default selector.
                for (const ParameterAction *a = actionTable; a && a->selector; ++a)
                    if (a->recordIndex == i) {
                        action = Fx::sel(a->selector);
                        break;
                    }
                // A push button's answer does not count.
                creation2->addPushButtonWithName(name, id, action, 17);
            }
            break;
        case P::kHistogram:
            // The optional interface may be absent; histograms and gradients then count as failed
            // instead of being called through null.
            answer = optional ? optional->addHistogramWithName(name, id, flags) : false;
            break;
        case P::kGradient:
            answer = optional ? optional->addGradientWithName(name, id, flags) : false;
            break;
        default:
            break;
        }
    }
    return answer;
}

// Turns the host's id back into a record index and passes the change on, with a store set to time
// 0. Ids that match no record and push buttons are ignored, the latter because they report through
// their own selector.
void Host::onParameterChanged(std::uint32_t parameterId) {
    if (!parameterChangeGate())
        return;
    std::unique_ptr<Store> store = parameterStore(0.0);
    std::int64_t index = -1;
    if (idTable) {
        // A zero ends the id table, so zero can never serve as a parameter's id.
        for (std::int64_t i = 0; idTable[i] != 0; ++i)
            if (idTable[i] == parameterId) {
                index = i;
                break;
            }
    } else {
        // The signed 64-bit type matters: id 0 becomes -1 and is turned away by the range check
        // below, where unsigned arithmetic would wrap to a huge number.
        index = std::int64_t(parameterId) - 1;
    }
    if (index < 0 || index >= std::int64_t(store->records.size()))
        return;
    if (store->records[std::size_t(index)].type != P::kPushButton)
        parameterChanged(*store, int(index));
}

// The index -1 means that no single parameter changed. Off the main thread, or with the gate
// closed, the notice is skipped and setup still counts as done.
bool Host::finishInitialSetup() {
    if (parameterChangeGate() && Fx::isMainThread()) {
        std::unique_ptr<Store> store = parameterStore(0.0);
        parameterChanged(*store, -1);
    }
    return true;
}

// Sets exactly one of the two flags. Hardware is chosen only on an old system and when a side
// exceeds 4096: there 5000 x 1000 goes to hardware, while 4096 x 4096 stays in software.
void Host::frameSetup(bool *hardware, bool *software, FrameInfo info) {
    struct utsname names {};
    // The kernel release stands for the system's; a release that cannot be read counts
    // as new.
    const bool old = ::uname(&names) == 0 && std::strcmp(names.release, "14.0") < 0;
    if (old && (info.image.width > 4096 || info.image.height > 4096)) {
        *hardware = true;
        *software = false;
    } else {
        *software = true;
        *hardware = false;
    }
}

void Host::frameSetupDefault(bool *hardware, bool *software) {
    // Both sides are under 4096, so frameSetup answers software here whatever the system.
    Fx::FxImageInfo image{1920, 1080, 32, 4, 2, 0, 0, true, 1.0};
    frameSetup(hardware, software, FrameInfo(renderInfo, image));
}

bool Host::renderOutput(Fx::FxImage *input, Fx::FxImage *output, const Fx::FxRenderInfo &info) {
    std::unique_ptr<Store> store = parameterStore(info.time);
    // Set before the swap below, which changes only the local pointers. currentOutput thus stays
    // the host's texture, and readTextureIntoBitmap can still take its coordinates from it.
    currentInput = input;
    currentOutput = output;

    std::unique_ptr<TextureBitmapBridge> bridge;
    if (!usesHostTextures() && output && output->imageType() == Fx::kFxImageType_Texture) {
        bridge = std::make_unique<TextureBitmapBridge>(this);
        texturesToBitmaps(*bridge, input, output);
        // Read after the swap, so that the record describes the bitmaps the render will really
        // work on; the input's comes first, then the output's.
        imageInfo = input ? input->imageInfo() : output ? output->imageInfo() : Fx::FxImageInfo{};
        temporalBitmapsUsable = false;
    }

    auto inputLayer = std::make_unique<Layer>(this, input, nullptr);
    auto outputLayer = std::make_unique<Layer>(this, output, CGLGetCurrentContext());
    auto extraLayer = std::make_unique<Layer>(this, nullptr, nullptr);

    std::vector<FrameRequest> requests;
    framesNeeded(*store, requests);
    // The list is given the output layer and the store, so both have to outlive it; the teardown
    // below keeps to that.
    auto list = std::make_unique<HostFrameList>(this, requests.size(), outputLayer.get());
    list->requests = requests;
    list->bindParameters(store.get());
    frameList = list.get();

    bool ok = true;
    try {
        // The layer array is taken before any frame is fetched, so fetching must not move it. With
        // no requests the render gets null in its place.
        fetchAndRender(*store, inputLayer.get(), outputLayer.get(), extraLayer.get(),
                       requests.empty() ? nullptr : list->layerArray(), list.get());
    } catch (const std::bad_alloc &) {
        Fx::NSLog("%s", "Out of memory!");
        ok = false;
    } catch (const std::string &text) {
        Fx::NSLog("%s", text.c_str());
        ok = false;
    } catch (const std::exception &e) {
        Fx::NSLog("%s", e.what());
        ok = false;
    } catch (...) {
        // A cancel ends the render without a word.
        ok = false;
    }
    // Reached after success and failure alike, so a message left by a failed render is shown too.
    showPendingMessage();
    // Taken down in reverse order of making. The frame list pointer is cleared before the list
    // dies, and the bridge goes last because the layers may have been made over its bitmaps.
    frameList = nullptr;
    list.reset();
    extraLayer.reset();
    outputLayer.reset();
    inputLayer.reset();
    bridge.reset();
    currentInput = currentOutput = nullptr;
    return ok;
}

// Replaces both pointers with bitmaps of the bridge, drawing the input into its one first. A mixed
// pair, or an output that is no texture, is left as it is.
void Host::texturesToBitmaps(TextureBitmapBridge &bridge, Fx::FxImage *&input, Fx::FxImage *&output) {
    if (!output || output->imageType() != Fx::kFxImageType_Texture)
        return;
    if (input && input->imageType() != Fx::kFxImageType_Texture)
        return;
    // Without the host's context the input cannot be read nor the output drawn back: say
    // so instead of rendering from and into nothing.
    if (!CGLGetCurrentContext())
        throw Vek::Exception("Vek::Host::FxPlug::Host::texturesToBitmaps", "texture images need an OpenGL context");
    // Both bitmaps take the output's size, the input's too, because the input is drawn at the
    // output's coordinates. A 16-bit record becomes 32-bit. Sides are capped since the rectangle
    // is signed: a width of 3000000000 would otherwise turn negative, and comes out as 2147483647.
    const auto size = [&] {
        Fx::FxImageInfo record = output->imageInfo();
        if (record.depth == 16)
            record.depth = 32;
        return std::pair{Vek::IP::Rect{0, 0, std::int32_t(std::min<std::uint32_t>(record.width, INT32_MAX)),
                                       std::int32_t(std::min<std::uint32_t>(record.height, INT32_MAX))},
                         int(record.depth)};
    };
    if (input) {
        const auto [rect, depth] = size();
        bridge.input.allocateRect(rect, depth);
    }
    {
        const auto [rect, depth] = size();
        bridge.output.allocateRect(rect, depth);
    }
    auto &target = *static_cast<Fx::FxTexture *>(output);
    // Taken while output still points to the host's texture; the bridge keeps the corners for
    // drawing the result back.
    const TextureCoords at = textureCoords(target);
    bridge.left = at.left, bridge.right = at.right, bridge.bottom = at.bottom, bridge.top = at.top;
    if (input) {
        auto *bitmap = bridge.input.image && bridge.input.image->imageType() == Fx::kFxImageType_Bitmap
                           ? static_cast<Fx::FxBitmap *>(bridge.input.image)
                           : nullptr;
        // OpenGL errors leave the pixels as they are; the render goes on.
        if (bitmap)
            drawAndReadBack(*static_cast<Fx::FxTexture *>(input), at, *bitmap, bitmap->imageInfo().pixelLayout);
        // Null when the bridge got no bitmap, and the render then goes on without an input.
        input = bitmap;
    }
    output = bridge.output.image && bridge.output.image->imageType() == Fx::kFxImageType_Bitmap ? bridge.output.image
                                                                                                : nullptr;
    // Raised last, once the bitmaps and corners are in place; an exception above leaves it
    // untouched.
    bridge.copyBack = true;
}

bool Host::readTextureIntoBitmap(Fx::FxTexture &texture, Fx::FxBitmap &bitmap, std::uint32_t layout) {
    // Drawn where the render's output texture lies, as the host's own drawing would be; a
    // render into a bitmap has no such place, and the texture is read through a framebuffer
    // of its own.
    if (currentOutput && currentOutput->imageType() == Fx::kFxImageType_Texture)
        return drawAndReadBack(texture, textureCoords(*static_cast<Fx::FxTexture *>(currentOutput)), bitmap, layout);
    return readBack(texture, bitmap, layout);
}

void Host::noteUnreadableTextureFrame() {
    if (textureFrameNoted)
        return;
    // The note appears once per bind, which clears this flag, and not for every neighbour frame.
    textureFrameNoted = true;
    Fx::NSLog("%s", "A neighbour frame that the host hands out only as a texture cannot be read back: the "
                    "render goes on without it");
}

// Counts the requests for one input, which tells the host how many times scheduleFrames will fill
// in. Both derive the requests the same way, so they agree as long as time and parameters are the
// same.
std::uint32_t Host::framesToSchedule(double time, std::uint32_t inputId) {
    std::unique_ptr<Store> store = parameterStore(time);
    std::vector<FrameRequest> requests;
    framesNeeded(*store, requests);
    const std::uint64_t n = inputNumberOfParameter(*store, inputId);
    std::uint32_t count = 0;
    for (const auto &r : requests)
        if (r.input == n)
            ++count;
    return count;
}

// Writes at most count entries, in request order, and leaves the rest of the array alone. Offsets
// are relative: time 10 with offset -1 gives 9, while the entries appendEntries makes have offset
// 0 and give the time itself.
void Host::scheduleFrames(std::uint32_t count, double *times, std::uint32_t inputId, double time) {
    std::unique_ptr<Store> store = parameterStore(time);
    std::vector<FrameRequest> requests;
    framesNeeded(*store, requests);
    const std::uint64_t n = inputNumberOfParameter(*store, inputId);
    std::uint32_t written = 0;
    for (const auto &r : requests) {
        if (written >= count || !times)
            break;
        if (r.input == n)
            times[written++] = time + r.offset;
    }
}

// Id 0 is the main input and stays 0; image references count from 1 in record order. With a
// slider, then references with ids 5 and 9, id 9 gives 2. Unsupported references count as well,
// and an id of no reference throws.
std::uint64_t Host::inputNumberOfParameter(Store &store, std::uint32_t parameterId) {
    if (parameterId == 0)
        return 0;
    Parameters &s = hostStore(store);
    std::uint64_t k = 0;
    for (std::size_t i = 0; i < s.records.size(); ++i) {
        if (s.records[i].type != P::kImageReference)
            continue;
        ++k;
        if (s.hostId(int(i)) == parameterId)
            return k;
    }
    throw std::invalid_argument("Invalid layer parameter");
}

// The caller owns the result. The unique pointer lets go only at the end, so a failure on the way
// leaks nothing.
Host::Store *Host::newParameters() {
    auto store = std::make_unique<Parameters>(apiManager);
    store->idTable = idTable;
    store->versionTable = versionTable;
    store->actionTable = actionTable;
    return store.release();
}

// The principal object is handed a way to build a store, and what it returns is copied. The time
// is then set on that copy, which leaves the principal's store at its own time. Without a
// principal the fresh store is used directly.
std::unique_ptr<Host::Store> Host::parameterStore(double time) {
    const auto build = [this] {
        std::unique_ptr<Store> store(newParameters());
        defineParameters(*store);
        return store;
    };
    std::unique_ptr<Store> store;
    if (principal)
        store.reset(copyParameters(*principal->parameterStore([&] { return std::shared_ptr<const Store>(build()); })));
    else
        store = build();
    store->currentTime = time;
    return store;
}

// A host-backed store is duplicated as it is; one of another kind is poured into a new host-backed
// store with this host's tables. Either way hostStore accepts the result, which the caller owns.
Host::Store *Host::copyParameters(const Store &store) {
    const auto *p = dynamic_cast<const Parameters *>(&store);
    if (p)
        return new Parameters(*p);
    auto copy = std::make_unique<Parameters>(apiManager);
    copy->idTable = idTable;
    copy->versionTable = versionTable;
    copy->actionTable = actionTable;
    copy->copyFrom(store);
    return copy.release();
}

// The preparation and the hook run before the frame and see the output's data rectangle, or an
// empty one when there is no output.
void Host::render(Store &store, Layer *input, Layer *output, Layer *extra, Layer **frames, Vek::IP::HostFrameList *) {
    const Vek::IP::Rect region = output ? output->dataRect : Vek::IP::Rect{0, 0, 0, 0};
    renderPreparation(store, region);
    preRenderHook(store, region);
    renderFrame(store, input, output, extra, frames);
}

// Fetches all the requested frames, in list order, before the render starts, so renderFrame needs
// no fetching of its own for them.
void Host::fetchAndRender(Store &store, Layer *input, Layer *output, Layer *extra, Layer **frames,
                          Vek::IP::HostFrameList *list) {
    if (list)
        for (std::size_t i = 0; i < list->size(); ++i)
            list->fetch(i);
    render(store, input, output, extra, frames, list);
}

// Asks with a square from -100000 to 100000 on each axis, wide enough to stand for the whole
// plane, because no output size is known here. Results are added after what the caller's vector
// already holds.
void Host::framesNeeded(Store &store, std::vector<FrameRequest> &requests) {
    const Vek::IP::Rect region{-100000, -100000, 100000, 100000};
    std::vector<RegionRequest> regions;
    mainInputRegion(store, region, region, regions);
    std::vector<FrameRequest> frames;
    appendEntries(store, regions, frames);
    requests.insert(requests.end(), frames.begin(), frames.end());
}

// The returned region is the one for the main input; what is needed of the inputs is appended to
// requests.
Vek::IP::Rect Host::inputRegions(Store &store, const Vek::IP::Rect &region, const Vek::IP::Rect &request,
                                 const std::vector<FrameRequest> &, std::vector<FrameRequest> &requests) {
    std::vector<RegionRequest> regions;
    const Vek::IP::Rect r = mainInputRegion(store, region, request, regions);
    appendEntries(store, regions, requests);
    return r;
}

// Only input and region carry over, in the same order; the time offsets are dropped, so two frames
// of one input at different times become two plain region requests.
Vek::IP::Rect Host::regionForFrames(Store &store, const Vek::IP::Rect &region, const Vek::IP::Rect &request,
                                    const std::vector<FrameRequest> &frames) {
    std::vector<RegionRequest> regions;
    regions.reserve(frames.size());
    for (const auto &f : frames)
        regions.push_back(RegionRequest{f.input, f.region});
    return regionForRequests(store, region, request, regions);
}

// One request per region, at the render's own time; neighbour frames need requests with another
// offset.
void Host::appendEntries(Store &, const std::vector<RegionRequest> &regions, std::vector<FrameRequest> &requests) {
    for (const auto &r : regions)
        requests.push_back(FrameRequest{r.input, r.region, 0.0});
}

} // namespace Vek::Host::FxPlug
