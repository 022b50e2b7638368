/*
 * Generates one OpenCL program for a fused run and hands the built program to the run's head. The
 * work goes in a fixed order: ask the driver and the cache whether to generate, lock the members,
 * copy their texts, collect their scalar arguments, then write the kernel that calls them. A
 * member's index ties the parallel vectors together and numbers its temporaries and arguments in
 * the generated code. The naming state and the macro state carry over from step to step, so moving
 * a step changes the text that later ones produce.
 */
#include "gpu/codegen/KernelWriter.h"

#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <vector>

#include "core/Exception.h"
#include "gpu/DriverCodes.h"
#include "gpu/GpuTypes.h"
#include "gpu/codegen/KernelBlocks.h"
#include "gpu/codegen/KernelDomains.h"
#include "gpu/codegen/KernelNames.h"
#include "gpu/codegen/KernelPreamble.h"
#include "graph/FilterCodes.h"

namespace Vek::IP {

bool isDriverArgumentName(const char *name) {
    static constexpr const char *kNames[] = {"global",     "local",      "localmem", "globalmem0",
                                             "globalmem1", "globalmem2", "outputs",  "writemask"};
    if (name == nullptr)
        return false;
    for (const char *n : kNames)
        if (std::strcmp(name, n) == 0)
            return true;
    return false;
}

// The counter restarts only at an inserted break, so 78 characters stay whole and a 79th starts a
// new line. A break may fall inside a word, because the preprocessor joins such lines before it
// splits them into tokens. Each break adds two characters, which is the size/39 in the
// reservation.
std::string wrapKernelText(const std::string &text) {
    std::string out;
    out.reserve(text.size() + text.size() / 39 + 2);
    int counter = 0;
    for (char c : text) {
        if (counter == 78) {
            out += "\\\n";
            counter = 0;
        }
        out += c;
        ++counter;
    }
    return out;
}

namespace {

// The table follows the order of the type codes from Float1 to Int4. _DF3 and _DI3 are typedefs
// that write() puts ahead of the kernel. Null means a type the fused kernel cannot declare.
const char *typeName(std::int32_t type) {
    static constexpr const char *kTypes[] = {"float", "float2", "_DF3", "float4", "int", "int2", "_DI3", "int4"};
    return type >= ArgumentType::Float1 && type <= ArgumentType::Int4 ? kTypes[type - ArgumentType::Float1] : nullptr;
}

// A directive piece of a table: copied every time, so that each member's conditional
// sections stay balanced whatever was copied before.
bool isDirective(const std::string &piece) {
    // rfind from position 0 is a prefix test. "#el" covers both #else and #elif; a "#define" piece
    // is not matched and is therefore copied once only.
    return piece.rfind("#if", 0) == 0 || piece.rfind("#el", 0) == 0 || piece.rfind("#endif", 0) == 0;
}

// Kinds 1 and 3 get their inputs as pixel values, kinds 2 and 3 hand their result back as one. A
// kind 1 member writes the output image itself, and a kind 2 member reads images itself.
bool readsValues(int kind) {
    return kind == 1 || kind == 3;
}
bool returnsValue(int kind) {
    return kind == 2 || kind == 3;
}

// One scalar argument of a member as the fused kernel names it.
struct ScalarArgument {
    std::string name; // with the member's index
    std::int32_t type;
    // Declared as a kernel parameter and passed to the member; other arguments are the
    // driver's own or carry no value the kernel could take.
    bool passed;
};

class FusedKernelWriter {
public:
    FusedKernelWriter(FilterBase &head, Host &host, const std::shared_ptr<GPGPUContext> &ctx, const PixelFormat &format)
        : head_(head), host_(host), ctx_(ctx), format_(format), names_(*ctx, false) {}

    void write();

private:
    int query(int number, void *arg = nullptr) {
        return ctx_->driver->query(ctx_->host, ctx_->driverContext, number, arg);
    }
    bool gate();
    void collectMembers();
    // The head's inputs are the run's outside images by now, so its own inputs, like those of a
    // member already fused, come from savedInputs.
    const std::vector<FilterBase::Ptr> &inputsOf(FilterBase *m) {
        return m == &head_ || m->isFused() ? m->savedInputs : m->inputs;
    }
    void copyMemberTexts();
    void collectArguments();
    std::string kernelFunction();

    FilterBase &head_;
    Host &host_;
    const std::shared_ptr<GPGPUContext> &ctx_;
    const PixelFormat &format_;
    KernelNames names_;

    std::vector<FilterBase::Ptr> members_; // locked for the call
    // Raw pointers to the members locked above, in the same order; KernelDomains keeps a reference
    // to this vector.
    std::vector<FilterBase *> memberNodes_;
    std::vector<int> kinds_;
    std::vector<std::string> identifiers_; // each member's function identifier
    std::vector<std::vector<ScalarArgument>> arguments_;
    std::ostringstream text_;
    std::int32_t macroState_ = 0;
    bool convert_ = false;
    bool allPixelWise_ = true;
};

// True only when a program has to be generated now. The cache is asked before the driver's ability
// to compile, so a program built earlier is still adopted.
bool FusedKernelWriter::gate() {
    // A context without a usable driver has nobody to ask.
    if (!ctx_ || !ctx_->usable() || !ctx_->driver->query)
        return false;
    using namespace Vek::GPGPU;
    const int swizzled = query(DriverQuery::SwizzledPrograms);
    if (swizzled <= 0)
        return false;
    std::shared_ptr<GPGPUProgram> cached;
    if (ctx_->findProgram(cached, head_.chainName, false)) {
        // Built before, or failed before: nothing is generated again. Only a program the
        // driver made counts as the run's program.
        if (cached && cached->driverProgram)
            head_.program = cached;
        return false;
    }
    return (swizzled > 0 && query(DriverQuery::CompilesKernels) > 0) || query(DriverQuery::TakesGeneratedKernels) > 0;
}

void FusedKernelWriter::collectMembers() {
    // The list holds weak references. A member that has died makes the run impossible to write, so
    // this throws before any text exists.
    for (const auto &weak : head_.fusedMembers) {
        FilterBase::Ptr m = weak.lock();
        if (!m)
            throw Vek::Exception("generateKernelSource", "a member of the run is gone");
        memberNodes_.push_back(m.get());
        kinds_.push_back(m->fusionKindFor(ctx_.get()));
        members_.push_back(std::move(m));
    }
    identifiers_.resize(members_.size());
}

void FusedKernelWriter::copyMemberTexts() {
    std::set<std::string> copied;
    std::map<std::string, std::string> sections; // identifier -> kernel text
    bool firstKernel = true;
    for (std::size_t k = 0; k < members_.size(); ++k) {
        FilterBase &m = *members_[k];
        identifiers_[k] = memberKernelIdentifier(m);
        ProgramSource ps = m.programSource(host_, ctx_, format_);
        // The image-support defines go in before the text is first joined, so that the
        // table is read as the device will compile it.
        ProgramSource::defineImageSupport(ps, *ctx_);
        const std::string &text = ProgramSource::assembledText(ps);
        if (!ps.table && text.empty())
            throw Vek::Exception("generateKernelSource", "a member of the run has no GPU program");
        // The driver is asked until it first says yes. The flag then stays set, since words the
        // generator writes must be spelled like those in the texts.
        if (!names_.obfuscated && query(Vek::GPGPU::DriverQuery::IsObfuscated, const_cast<char *>(text.c_str())) > 0)
            names_.obfuscate();
        convert_ = convert_ || ctx_->scaling || m.imagesAlways();
        if (!readsValues(kinds_[k]))
            allPixelWise_ = false;
        // Without a table there are no pieces to compare, so the text is copied whole even if
        // another member brought the same one.
        if (!ps.table) {
            text_ << text;
            continue;
        }
        for (auto r = SourceLineReader::begin(ps), end = SourceLineReader::end(ps); r != end;) {
            const std::string piece = r.line();
            r.advance();
            // The reader has already moved on, so being at the end now means this piece was the
            // last one, which holds the kernel function.
            const bool last = !(r != end);
            if (piece.empty())
                continue;
            if (isDirective(piece)) {
                text_ << piece;
                continue;
            }
            if (!last) {
                // Members often share helper pieces; a second copy of the same text would define
                // its functions twice.
                if (copied.insert(piece).second)
                    text_ << piece;
                continue;
            }
            // The kernel piece. Members of one kind share their section and function; a member
            // whose name gives another member's identifier but whose kernel text differs gets
            // an identifier of its own, numbered from its index.
            std::string id = identifiers_[k];
            // If members 0 and 2 share an identifier but not their text, member 2 tries the
            // identifier numbered 2, then 3, until one is free or already stands for this same
            // text. The search ends because the sections are finite.
            for (std::int32_t n = std::int32_t(k);; ++n) {
                const auto s = sections.find(id);
                if (s == sections.end() || s->second == piece)
                    break;
                id = kernelNameWithIndex(identifiers_[k], n);
            }
            identifiers_[k] = id;
            // The same function is already in the program, so this member just calls it.
            if (!sections.emplace(id, piece).second)
                continue;
            if (firstKernel) {
                firstKernel = false;
                parseKernelDefines(names_.ids, text.c_str());
                // An alias through a macro the sections redefine would name something else by
                // the time the fused kernel uses it.
                std::set<std::string> redefined;
                for (const char *macro : redefinedKernelMacros())
                    redefined.insert(names_.d(macro));
                for (auto a = names_.ids.aliases.begin(); a != names_.ids.aliases.end();)
                    a = redefined.count(a->second) ? names_.ids.aliases.erase(a) : std::next(a);
                text_ << "#define " << names_.d("FUSED") << " 1\n\n";
            }
            text_ << kernelMemberSource(m, host_, ctx_, format_, piece, names_.obfuscated, &macroState_, id);
        }
    }
}

void FusedKernelWriter::collectArguments() {
    arguments_.resize(members_.size());
    for (std::size_t k = 0; k < members_.size(); ++k) {
        std::vector<KernelArgument> list;
        members_[k]->kernelArguments(list);
        // End markers at the tail are dropped; entries without a name are skipped below.
        while (!list.empty() && list.back().type == ArgumentType::End)
            list.pop_back();
        for (const KernelArgument &a : list) {
            if (a.name == nullptr)
                continue;
            // The driver's own names reach it unsuffixed and are not kernel parameters;
            // arguments of other type codes are not bound by the driver.
            const bool passed = typeName(a.type) != nullptr && !isDriverArgumentName(a.name);
            // The member's index in the name keeps equal argument names of two members apart as
            // separate kernel parameters.
            arguments_[k].push_back({kernelNameWithIndex(a.name, std::int32_t(k)), a.type, passed});
        }
    }
}

std::string FusedKernelWriter::kernelFunction() {
    KernelNames &n = names_;
    const std::string &nl = n.nl, &tab = n.tab;
    const std::string s = n.obfuscated ? " " : "\n";
    // One member that reads images itself is enough to fix the work-group size at 32 by 4 for the
    // whole kernel.
    const std::string attribute =
        allPixelWise_ ? std::string(" ")
                      : s + n.u("__attribute__") + "((" + n.u("reqd_work_group_size") + "(32,4,1)))" + s;
    const std::string dst = n.image("dstImage");

    // OpenCL binds kernel arguments by position, so this order matters to whoever sets them: the
    // output image, the outside images from src number 1, then the passed scalars member by
    // member.
    std::string k = n.u("kernel") + attribute + n.u("void") + s + n.ud("kmain") + "(" + n.ud("CHECK_ARG") + "()" + nl +
                    tab + n.ud("WRITE_IMAGE_ARG") + "(" + dst + ")";
    const std::vector<FilterBase::Ptr> &outside = head_.inputs;
    for (std::size_t j = 1; j <= outside.size(); ++j)
        k += "," + nl + tab + n.ud("READ_IMAGE_ARG") + "(" + n.image(kernelNameWithIndex("src", std::int32_t(j))) + ")";
    for (const auto &list : arguments_)
        for (const ScalarArgument &a : list)
            if (a.passed)
                k += "," + nl + tab + n.u("const") + " " + n.u(typeName(a.type)) + " " + n.ud(a.name);
    k += ")" + nl + "{" + nl + tab + n.ud("GLOBAL_POS_DECL") + ";" + nl + tab + n.ud("GLOBAL_POS_CHECK") + "(" + dst +
         ");" + nl;

    KernelDomains domains(n, memberNodes_, outside);
    domains.seed();
    std::string calls;
    // Calls are written in member order, so a temporary is declared before a later member reads
    // it. They are gathered apart from the kernel head, because the arguments add declarations
    // that must stand above the first call.
    for (std::size_t m = 0; m < members_.size(); ++m) {
        FilterBase &member = *members_[m];
        const int kind = kinds_[m];
        const std::vector<FilterBase::Ptr> &inputs = inputsOf(&member);
        if (returnsValue(kind)) {
            domains.settleMember(m, inputs);
            calls += tab + n.u("float4") + " " + n.ud(kernelNameWithIndex("tmp", std::int32_t(m))) + "=";
        }
        calls += n.ud(identifiers_[m]) + "(" + n.ud("CHECK_ARGS") + "()";
        if (returnsValue(kind))
            calls += n.ud("_WRITE_IMAGE_ARGS_F") + "(" + dst + ")";
        else
            calls += n.ud("IMAGE_ARGS") + "(" + dst + ")," + n.ud("_GLOBAL_POS_ARGS_F");
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            FilterBase *p = inputs[i].get();
            if (readsValues(kind)) {
                calls += ',';
                calls += domains.inputArgument(m, int(i), p, member.imageAccess(int(i)));
                continue;
            }
            // A member that reads images itself can only be handed outside images.
            std::size_t j = 0;
            while (j < outside.size() && outside[j].get() != p)
                ++j;
            if (j == outside.size())
                throw Vek::Exception("generateKernelSource", "a member that reads images reads another member");
            calls += ',';
            calls += n.ud("IMAGE_ARGS") + "(" + n.image(kernelNameWithIndex("src", std::int32_t(j + 1))) + ")";
        }
        for (const ScalarArgument &a : arguments_[m])
            if (a.passed) {
                calls += ',';
                calls += n.ud(a.name);
            }
        calls += ");" + nl;
    }

    // Which samplers are needed is known only once every input argument has been written, so this
    // comes after the loop even though the text lands before the calls.
    if (domains.plainSampler)
        k += tab + n.ud("READ_IMAGE_SAMPLER") + ";" + nl;
    if (domains.clampSampler)
        k += tab + n.ud("READ_IMAGE_SAMPLER_CLAMP") + ";" + nl;
    k += domains.temporaries + domains.declarations + calls;
    // A head that returns a value leaves it in the last temporary, number 2 for three members, and
    // the kernel writes it out. Otherwise the head was given dstImage and has written it already.
    if (returnsValue(head_.fusionKindFor(ctx_.get()))) {
        const int access = head_.imageAccess(ImageAccess::kOutputImage);
        const char *w = access == ImageAccess::Raw      ? "write_imagef_raw_BOUNDS"
                        : access == ImageAccess::Float4 ? "write_imagef_flt_BOUNDS"
                                                        : "write_imagef_BOUNDS";
        k += tab + n.ud(w) + "(" + dst + "," + n.ud("GLOBAL_POS_DECL_NAME") + "," +
             n.ud(kernelNameWithIndex("tmp", std::int32_t(members_.size() - 1))) + ");" + nl;
    }
    k += "}\n";

    // Both the helpers and the kernel text may add "#define" lines to the identifier table. Its
    // text is taken only after both are complete, and placed first, so that each short name is
    // defined before use.
    std::string helpers = domains.helperFunctions();
    std::string out = n.ids.defineText;
    if (!helpers.empty())
        out += n.obfuscated ? wrapKernelText(helpers) + "\n" : helpers;
    out += n.obfuscated ? wrapKernelText(k) : k;
    return out;
}

void FusedKernelWriter::write() {
    if (!gate())
        return;
    collectMembers();
    copyMemberTexts();
    // Back to state 0, because the fused kernel itself uses the plain forms, and with kmain
    // undefined so that the word names the real kernel instead of the last member's function.
    text_ << kernelPreamble(*ctx_, names_.obfuscated, 0, &macroState_) << "#undef " << names_.d("kmain") << "\n";
    // Three-component vectors are real ones from OpenCL 1.1 on.
    KernelNames &n = names_;
    text_ << "#if defined(__CL_VERSION_1_1__) && (__OPENCL_VERSION__ >= __CL_VERSION_1_1__)\n"
          << n.u("typedef") << " " << n.u("float3") << " _DF3;\n"
          << n.u("typedef") << " " << n.u("int3") << " _DI3;\n#else\n"
          << n.u("typedef") << " " << n.u("float4") << " _DF3;\n"
          << n.u("typedef") << " " << n.u("int4") << " _DI3;\n#endif\n";
    // New short identifiers appear only after the type guard, in text that follows their
    // "#define" lines.
    if (n.obfuscated)
        n.ids.shorten = true;
    collectArguments();
    text_ << kernelFunction();

    ProgramSource source(head_.chainName, text_.str());
    std::shared_ptr<GPGPUProgram> built;
    ctx_->obtainProgram(built, source, nullptr, convert_, true, true);
    // A failed build leaves the head's program as it was.
    if (built && built->driverProgram)
        head_.program = built;
}

} // namespace

void FilterBase::generateKernelSource(Host &host, const ContextPtr &ctx, const PixelFormat &format) {
    FusedKernelWriter(*this, host, ctx, format).write();
}

} // namespace Vek::IP
