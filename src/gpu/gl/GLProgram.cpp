/*
 * Turns shader text into linked OpenGL programs and runs them by drawing a rectangle or a mesh
 * into an output memory object. The "//var" lines of a text steer both halves: they name samplers,
 * parameters, varyings and the colour output, and their order decides which input or argument goes
 * to which uniform. A build picks a GLSL version, adds a vertex shader where needed, links, then
 * looks up locations. A run uploads the inputs, brackets the draw with beginMemoryUse and
 * endMemoryUse, sets uniforms and binds textures. Programs the driver needs for itself are cached
 * per context in builtIns.
 */
#include "gpu/gl/GLProgram.h"

#include <GL/glu.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "core/Exception.h"
#include "core/FormatToString.h"
#include "gpu/DriverCodes.h"
#include "gpu/gl/GLTransfer.h"
#include "gpu/gl/OpenGLDriver.h"

namespace Vek::GL {

using Vek::Exception;
using Vek::IP::KernelArgument;
using Vek::IP::Rect;
namespace Kind = Vek::GPGPU::MemoryKind;
namespace SampleType = Vek::GPGPU::SampleType;
namespace ArgumentType = Vek::GPGPU::ArgumentType;

// The "//var" lines are parsed by this code, so a sampler or varying renamed in the shader body
// must be renamed there too. The text carries no #version, which lets versionedText add one; the
// __VERSION__ test then picks in/out variables or the older gl_TexCoord and gl_FragColor.
const char *const kPassThroughText =
    "//program main\n//var samplerRECT src :  : src : 2 : 1\n//var float2 pos1 : $vin.TEXCOORD0 : TEX0 : 0 : 1\n"
    "//var float4 dst : $vout.COLOR : COL0 : 1 : 1\n\n#ifdef GL_ES\nprecision highp float;\n#endif\n\n"
    "#if __VERSION__ >= 130\n#define texture2DRect texture\nin vec4 TEX0;\nout vec4 COL0;\n#else\n"
    "#ifdef GL_ARB_texture_rectangle\n#extension GL_ARB_texture_rectangle : enable\n#endif\n"
    "#define TEX0 gl_TexCoord[0]\n#define COL0 gl_FragColor\n#endif\n\nuniform sampler2DRect src;\n\nvoid main()\n{\n"
    "    vec4 rgba;\n    rgba = texture2DRect(src, TEX0.xy);\n    COL0 = rgba;\n}";

namespace {

// A format string: one %f for the scale, then four %c for the channels, so a literal percent sign
// added here would have to be doubled. With scale 1 and mapping {2, 1, 0, 3} the filled line reads
// "rgba = 1.000000 * rgba.zyxw;".
const char *const kSwizzleText =
    "//profile glslf\n//program main\n//semantic main.src\n//var samplerRECT src :  : src : 2 : 1\n"
    "//var float2 pos1 : $vin.TEXCOORD0 : TEX0 : 0 : 1\n//var float4 dst : $vout.COLOR : COL0 : 1 : 1\n\n"
    "#ifdef GL_ES\nprecision highp float;\n#endif\n\n#if __VERSION__ >= 130\n#define texture2DRect texture\n"
    "in vec4 TEX0;\nout vec4 COL0;\n#else\n#ifdef GL_ARB_texture_rectangle\n"
    "#extension GL_ARB_texture_rectangle : enable\n#endif\n#define TEX0 gl_TexCoord[0]\n#define COL0 gl_FragColor\n"
    "#endif\n\nuniform sampler2DRect src;\n\nvoid main()\n{\n    vec4 rgba;\n    rgba = texture2DRect(src, TEX0.xy);\n"
    "    rgba = %f * rgba.%c%c%c%c;\n    COL0 = rgba;\n}\n";

bool isBlank(char ch) {
    return ch == ' ' || ch == '\t';
}

// The lines of a text beginning "//var ".
std::vector<std::string> varLines(const std::string &text) {
    // Each returned line holds at least the six characters of the prefix, which is what lets
    // isSamplerLine compare at offset 6 without a range check. The newline is left out, and a last
    // line without one is still taken.
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        if (text.compare(at, 6, "//var ") == 0)
            lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

bool isSamplerLine(const std::string &line) {
    return line.compare(6, 7, "sampler") == 0;
}

// The field starting at (blanks skipped, one '$' dropped when asked), up to a stop char.
std::string fieldAt(const std::string &line, std::size_t at, bool dropDollar, bool colonStops) {
    // From " $vin.TEXCOORD0 : TEX0" with dropDollar set, the result is "vin.TEXCOORD0". A start at
    // or past the last field gives an empty string, which callers treat as no name.
    while (at < line.size() && isBlank(line[at]))
        ++at;
    if (dropDollar && at < line.size() && line[at] == '$')
        ++at;
    std::size_t end = at;
    while (end < line.size() && !isBlank(line[end]) && line[end] != '\n' && !(colonStops && line[end] == ':'))
        ++end;
    return line.substr(at, end - at);
}

// The field after the second-field prefix of a non-sampler line, when the second field
// begins with prefix.
std::string thirdFieldAfter(const std::string &line, const char *prefix) {
    // For "//var float2 pos1 : $vin.TEXCOORD0 : TEX0 : 0 : 1" and the prefix "$vin.TEXCOORD", the
    // text after the first colon matches, and the field after the second colon, "TEX0", is
    // returned. A missing colon or another prefix gives an empty string.
    std::size_t first = line.find(':');
    if (first == std::string::npos)
        return {};
    std::size_t at = first + 1;
    while (at < line.size() && isBlank(line[at]))
        ++at;
    if (line.compare(at, std::strlen(prefix), prefix) != 0)
        return {};
    const std::size_t second = line.find(':', at);
    if (second == std::string::npos)
        return {};
    return fieldAt(line, second + 1, true, true);
}

} // namespace

namespace SL {

Program::Program() {
    // Input k starts on texture unit k. A unit set to 0 marks an input that is not bound at all:
    // runVariant and draw pass over it, and useProgram leaves its sampler uniform alone.
    for (int k = 0; k < kMaxSamplers; ++k)
        units[std::size_t(k)] = GLenum(GL_TEXTURE0 + k);
    // -1 is GL's own value for "no such uniform or attribute", so a slot that is never filled is
    // skipped or has no effect when used.
    samplerLocations.fill(-1);
    parameterLocations.fill(-1);
    attributes.fill(-1);
}

Program::~Program() {
    destroy();
}

void Program::destroy() noexcept {
    // Makes a second call harmless. The context that owns the names must be current here, since
    // the destructor has no context to switch to; freeProgram does that before it deletes.
    if (!created)
        return;
    glDeleteProgram(program);
    if (fragmentShader != 0)
        glDeleteShader(fragmentShader);
    if (vertexShader != 0)
        glDeleteShader(vertexShader);
    program = fragmentShader = vertexShader = 0;
    created = false;
}

int Program::chooseVersion(const GLDriverContext &c) {
    if (!c.caps.programmable)
        return 0;
    // The result is major * 100 + minor, or 0 when the fixed pipeline has to serve. "3.30" gives
    // 330, "4.60" gives 460 and is capped to 420, and "1.10" gives 110, which is below 120 and
    // becomes 0. If the string can't be had or read, 130 is assumed.
    const GLubyte *text = glGetString(GL_SHADING_LANGUAGE_VERSION);
    if (text == nullptr || glGetError() != GL_NO_ERROR)
        return 130;
    // Some drivers put words before the number, as in "OpenGL ES GLSL ES 3.00", so everything up
    // to the first digit is skipped.
    const char *s = reinterpret_cast<const char *>(text);
    while (*s != '\0' && (*s < '0' || *s > '9'))
        ++s;
    int major = 0, minor = 0;
    if (std::sscanf(s, "%d.%d", &major, &minor) != 2)
        return 130;
    const int n = std::min(major * 100 + minor, 420);
    return n < 120 ? 0 : n;
}

std::string Program::versionedText(const std::string &text, int version) {
    const std::size_t at = text.find("#version");
    int given = 0;
    // A text that already asks for this version or a higher one is left as it is. A text with no
    // directive gets one in front, because GLSL wants #version before any other statement.
    if (at != std::string::npos && std::sscanf(text.c_str() + at, "#version %d", &given) == 1 && given >= version)
        return text;
    return formatToString("#version %d", version) + "\n" + text;
}

std::vector<std::string> Program::varyingNames(const std::string &text) {
    std::vector<std::string> names;
    // Sampler lines are skipped because they describe uniforms, not vertex data. The names come
    // back in text order, and vertexShaderText declares one input and one output for each.
    for (const std::string &line : varLines(text)) {
        if (isSamplerLine(line))
            continue;
        std::string name = thirdFieldAfter(line, "$vin.TEXCOORD");
        if (!name.empty())
            names.push_back(name);
    }
    return names;
}

std::string Program::outputName(const std::string &text) {
    for (const std::string &line : varLines(text)) {
        if (isSamplerLine(line))
            continue;
        std::string name = thirdFieldAfter(line, "$vout.COLOR");
        if (!name.empty())
            return name;
    }
    return {};
}

std::string Program::vertexShaderText(const std::string &fragment, int version) {
    const std::vector<std::string> names = varyingNames(fragment);
    std::string v = formatToString("#version %d", version) + "\n";
    v += "#ifdef GL_ES\nprecision highp float;\n#endif\n\nuniform vec2 in_viewportScale;\nin vec4 in_Position;\n";
    for (const std::string &n : names)
        v += "in vec4 in_" + n + ";\n";
    for (const std::string &n : names)
        v += "out vec4 " + n + ";\n";
    // Maps pixel positions to clip space when in_viewportScale is 2 / size. For a width of 640, x
    // = 0 becomes -1 and x = 640 becomes 640 * 2 / 640 - 1 = 1. The z factor of 0 puts the quad at
    // z = -1, and w stays 1.
    v += "\nvoid main(void)\n{\n  gl_Position = in_Position * vec4(in_viewportScale.x, in_viewportScale.y, 0.0, 1.0) "
         "- vec4(1.0, 1.0, 1.0, 0.0);\n";
    // The output keeps the fragment shader's own name, such as TEX0, because the linker matches
    // the two stages by name. The attribute gets the prefix "in_", which build relies on when it
    // looks up "in_TEX0".
    for (const std::string &n : names)
        v += "  " + n + " = in_" + n + ";\n";
    v += "}\n";
    return v;
}

namespace {
// Throws "GLSL compile error" with the log of a failed compile or link, else "GL error"
// for an error pending before the check.
void checkStatus(GLuint object, bool isProgram) {
    // Taken first so that an error left by the create, source, compile or link calls is not mixed
    // up with one raised by the queries below. With an error pending the status is not asked for
    // and stays GL_FALSE.
    const GLenum pending = glGetError();
    GLint length = 0;
    if (isProgram)
        glGetProgramiv(object, GL_INFO_LOG_LENGTH, &length);
    else
        glGetShaderiv(object, GL_INFO_LOG_LENGTH, &length);
    GLint status = GL_FALSE;
    if (pending == GL_NO_ERROR) {
        if (isProgram)
            glGetProgramiv(object, GL_LINK_STATUS, &status);
        else
            glGetShaderiv(object, GL_COMPILE_STATUS, &status);
    }
    if (length > 0) {
        std::string log(std::size_t(length), '\0');
        GLsizei written = 0;
        if (isProgram)
            glGetProgramInfoLog(object, length, &written, log.data());
        else
            glGetShaderInfoLog(object, length, &written, log.data());
        // GL_INFO_LOG_LENGTH counts the closing null character but written does not, so the resize
        // drops it from the string.
        log.resize(std::size_t(std::max(written, 0)));
        // Drivers may write warnings to the log of a successful build, so a log alone is no
        // failure.
        if (written >= 1 && (status == GL_FALSE || pending != GL_NO_ERROR))
            throw Exception("GLSL compile error", log);
    }
    if (pending != GL_NO_ERROR) {
        glGetError();
        throw Exception("GL error", reinterpret_cast<const char *>(gluErrorString(pending)));
    }
    // Reached when the build failed but the driver left no log text, so that the failure still
    // throws.
    if (status == GL_FALSE)
        throw Exception("GLSL compile error", isProgram ? "link failed" : "compile failed");
}
} // namespace

void Program::compile(GLuint shader, const std::string &text) {
    const char *source = text.c_str();
    // The null length array tells GL that the text ends at its null character. GL copies the
    // source, so text need not outlive the call.
    glShaderSource(shader, 1, &source, nullptr);
    glCompileShader(shader);
    checkStatus(shader, false);
    // Attached only after the status check, so a shader that failed to compile never reaches the
    // link.
    glAttachShader(program, shader);
}

// Numbers samplers and parameters in the order of their lines, and those numbers are the indexes
// of the inputs and arguments at run time. It needs a linked program. The counters are not reset
// here, so names from a vertex text continue after those of the fragment text. In
// kPassThroughText, src becomes sampler 0, while pos1 and dst are passed over because their second
// field is filled.
void Program::locate(const std::string &text) {
    for (const std::string &line : varLines(text)) {
        const std::size_t first = line.find(':');
        const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (isSamplerLine(line)) {
            if (second == std::string::npos)
                continue;
            if (samplers >= kMaxSamplers)
                throw Exception("GLSL compile error", formatToString("More than %d samplers", kMaxSamplers));
            const std::string name = fieldAt(line, second + 1, false, true);
            // The index is used up even when the name is empty, so later samplers still line up
            // with their inputs. The unnamed one keeps location -1.
            const int j = samplers++;
            if (name.empty())
                continue;
            const GLint location = glGetUniformLocation(program, name.c_str());
            // GL also gives -1 for a uniform that is declared but has no effect on the output, so
            // a "//var" line for an unused sampler fails the build as well.
            if (location < 0)
                throw Exception("GLSL compile error", "Missing sampler \"" + name + "\"");
            samplerLocations[std::size_t(j)] = location;
            continue;
        }
        if (second == std::string::npos)
            continue;
        // A blank second field marks a plain uniform. One such as "$vin.TEXCOORD0" or
        // "$vout.COLOR" marks a varying or an output, which has no uniform location.
        bool empty = true;
        for (std::size_t i = first + 1; i < second; ++i)
            if (!isBlank(line[i]))
                empty = false;
        if (!empty)
            continue;
        if (parameters >= kMaxParameters)
            throw Exception("GLSL compile error", formatToString("More than %d parameters", kMaxParameters));
        const std::string name = fieldAt(line, second + 1, false, false);
        const GLint location = glGetUniformLocation(program, name.c_str());
        if (location < 0)
            throw Exception("GLSL compile error", "Missing parameter \"" + name + "\"");
        parameterLocations[std::size_t(parameters++)] = location;
    }
}

void Program::build(const GLDriverContext &c, const char *fragment, const char *vertex) {
    std::string f = fragment != nullptr ? fragment : "";
    std::string v = vertex != nullptr ? vertex : "";
    const bool hasF = fragment != nullptr, hasV0 = vertex != nullptr;
    const int n = chooseVersion(c);
    bool hasV = hasV0;
    if (n != 0) {
        if (hasF)
            f = versionedText(f, n);
        if (hasV)
            v = versionedText(v, n);
        // From GLSL 1.30 on, the built-in texts read their coordinates from named inputs, so some
        // vertex shader must write them. For 120 to 129 a lone fragment text runs behind the fixed
        // vertex stage and gl_TexCoord.
        if (!hasV && n >= 130) {
            v = vertexShaderText(f, n);
            hasV = true;
        }
    }
    if (!created) {
        if (hasF)
            fragmentShader = glCreateShader(GL_FRAGMENT_SHADER);
        if (hasV)
            vertexShader = glCreateShader(GL_VERTEX_SHADER);
        program = glCreateProgram();
        // Set before anything is compiled, so that if a compile or link throws, the destructor
        // still deletes the names made above.
        created = true;
    }
    for (int k = 0; k < kMaxSamplers; ++k)
        units[std::size_t(k)] = GLenum(GL_TEXTURE0 + k);
    samplerLocations.fill(-1);
    parameterLocations.fill(-1);
    attributes.fill(-1);
    viewportScale = -1;
    samplers = parameters = 0;
    if (hasF)
        compile(fragmentShader, f);
    if (hasV)
        compile(vertexShader, v);
    if (c.caps.programmable) {
        const std::string out = outputName(hasF ? f : v);
        // Must come before the link, since GL applies output bindings only when a program is
        // linked. It ties the named colour output to draw buffer 0.
        if (!out.empty())
            glBindFragDataLocation(program, 0, out.c_str());
    }
    glLinkProgram(program);
    checkStatus(program, true);
    if (hasF)
        locate(f);
    // A vertex text made by vertexShaderText has no "//var" lines and so adds no samplers or
    // parameters here.
    if (hasV)
        locate(v);
    if (c.caps.programmable && hasV) {
        // Slot 0 holds the position and slot k + 1 the coordinates of input k, the layout drawQuad
        // expects. An attribute the shader lacks gives -1 and is skipped when drawing.
        attributes[0] = glGetAttribLocation(program, "in_Position");
        for (int k = 0; k < samplers && k + 1 < kMaxSamplers; ++k)
            attributes[std::size_t(k + 1)] = glGetAttribLocation(program, formatToString("in_TEX%d", k).c_str());
        viewportScale = glGetUniformLocation(program, "in_viewportScale");
    }
    checkError();
}

} // namespace SL

namespace {

SL::Program *buildOne(Vek::GPGPU::Host *, void *context, const char *fragment, const char *vertex) {
    GLDriverContext &c = record(context);
    makeWorkingCurrent(c);
    // Holds the program until the build succeeds. If build throws, the GL objects are deleted
    // while the context is still current.
    auto p = std::make_unique<SL::Program>();
    p->build(c, fragment, vertex);
    return p.release();
}

} // namespace

void *buildProgram(Vek::GPGPU::Host *host, void *context, const char *text, const char *, const char *,
                   const KernelArgument *) {
    // The pointer is converted to the base type before it becomes void*, because freeProgram and
    // runVariant cast the void* back to that same base first. Both casts have to stay in step.
    return static_cast<Vek::GL::Program *>(buildOne(host, context, text, nullptr));
}

void *buildVariant(Vek::GPGPU::Host *host, void *context, const char *text, const char *secondText, const char *,
                   const KernelArgument *) {
    return static_cast<Vek::GL::Program *>(buildOne(host, context, text, secondText));
}

void freeProgram(Vek::GPGPU::Host *, void *context, void *program) {
    makeWorkingCurrent(record(context));
    std::unique_ptr<Vek::GL::Program>(static_cast<Vek::GL::Program *>(program)).reset();
}

SL::Program *builtInProgram(Vek::GPGPU::Host *host, GLDriverContext &c, const std::string &key,
                            const std::string &text) {
    auto it = c.builtIns.find(key);
    if (it != c.builtIns.end()) {
        // An entry without a program means an earlier build of this key threw. Throwing again at
        // once avoids compiling the same failing text on each draw.
        if (it->second.program == nullptr)
            throw Exception("Previous OpenGL build failure", key);
        return it->second.program;
    }
    // The entry goes into the cache before the build, which is how a failure is remembered. The
    // cache is looked up by key alone, so a key must stand for exactly one text.
    BuiltIn &entry = c.builtIns[key];
    entry.driver = &Vek::GPGPU::openGLDriver();
    entry.host = host;
    void *built = entry.driver->buildProgram(host, &c, text.c_str(), nullptr, nullptr, nullptr);
    entry.program = static_cast<SL::Program *>(static_cast<Vek::GL::Program *>(built));
    return entry.program;
}

void useProgram(const SL::Program &p) {
    // glUniform1i writes to the program in use, so this call has to come before the loop.
    glUseProgram(p.program);
    for (int k = 0; k < kMaxSamplers; ++k)
        if (p.samplerLocations[std::size_t(k)] >= 0 && p.units[std::size_t(k)] >= GL_TEXTURE0)
            glUniform1i(p.samplerLocations[std::size_t(k)], GLint(p.units[std::size_t(k)] - GL_TEXTURE0));
}

void swizzlePass(Vek::GPGPU::Host *host, GLDriverContext &c, const Rect &area, GLMemory &output, GLMemory &source,
                 const std::array<int, 4> &mapping, double scale) {
    static const char letters[] = "xyzw";
    // The mask keeps each index within the four letters, so a mapping of 5 would read as 1, "y".
    const char l0 = letters[mapping[0] & 3], l1 = letters[mapping[1] & 3], l2 = letters[mapping[2] & 3],
               l3 = letters[mapping[3] & 3];
    // Built from the same letters and the same %f as the text, so two scales that print alike
    // share one program. Mapping {2, 1, 0, 3} with scale 1 gives "zyxw1.000000".
    const std::string key = formatToString("%c%c%c%c%f", l0, l1, l2, l3, scale);
    const std::string text = formatToString(kSwizzleText, scale, l0, l1, l2, l3);
    SL::Program *p = builtInProgram(host, c, key, text);
    void *inputs[] = {static_cast<Vek::GPGPU::DriverMemoryHead *>(&source)};
    const KernelArgument none[1]{};
    // runProgram throws if source and output are the same object, so a swizzle can't be done in
    // place.
    runProgram(host, &c, static_cast<Vek::GL::Program *>(p), area, static_cast<Vek::GPGPU::DriverMemoryHead *>(&output),
               inputs, 1, none, nullptr);
}

namespace {

void setViewportScale(const SL::Program &p, const GLMemory &output) {
    // The location is -1 for programs drawn through the fixed vertex stage. The program must be in
    // use when this is called.
    if (p.viewportScale < 0)
        return;
    const double w = double(output.rect.x1) - output.rect.x0, h = double(output.rect.y1) - output.rect.y0;
    // An output 640 wide gets 2 / 640, the factor the generated vertex shader needs. An empty side
    // gets 1 instead of a division by zero.
    glUniform2f(p.viewportScale, w > 0 ? float(2 / w) : 1.0f, h > 0 ? float(2 / h) : 1.0f);
}

void setArguments(const SL::Program &p, const KernelArgument *arguments) {
    if (arguments == nullptr)
        return;
    // Argument i goes to the i-th parameter line, and the list must close with an End entry. The
    // limit is checked after the End test, so exactly kMaxParameters arguments are allowed. An
    // argument beyond the program's parameters meets location -1, which GL ignores.
    for (int i = 0; arguments[i].type != ArgumentType::End; ++i) {
        if (i >= kMaxParameters)
            throw Exception("Driver_GL_RunProgram", formatToString("more than %d arguments", kMaxParameters));
        const GLint location = p.parameterLocations[std::size_t(i)];
        const auto &v = arguments[i].values;
        switch (arguments[i].type) {
        case 1:
            glUniform1f(location, v[0].f);
            break;
        case 2:
            glUniform2f(location, v[0].f, v[1].f);
            break;
        case 3:
            glUniform3f(location, v[0].f, v[1].f, v[2].f);
            break;
        case 4:
            glUniform4f(location, v[0].f, v[1].f, v[2].f, v[3].f);
            break;
        case 5:
            glUniform1i(location, v[0].i);
            break;
        case 6:
            glUniform2i(location, v[0].i, v[1].i);
            break;
        case 7:
            glUniform3i(location, v[0].i, v[1].i, v[2].i);
            break;
        case 8:
            glUniform4i(location, v[0].i, v[1].i, v[2].i, v[3].i);
            break;
        default:
            break;
        }
    }
}

// Two opposite corners of a rectangle. x0 may be larger than x1, and y0 larger than y1: drawArea
// swaps them to mirror an input.
struct Corners {
    float x0, y0, x1, y1;
};

// Four vec4 in the corner order (x0,y0), (x0,y1), (x1,y0), (x1,y1).
void cornerData(const Corners &r, float *out) {
    // This zigzag order suits a triangle strip: corners 0, 1, 2 and 1, 2, 3 form two triangles
    // that cover the rectangle. Each vertex is padded with z = 0 and w = 1.
    const float data[16] = {r.x0, r.y0, 0, 1, r.x0, r.y1, 0, 1, r.x1, r.y0, 0, 1, r.x1, r.y1, 0, 1};
    std::memcpy(out, data, sizeof data);
}

void drawQuad(const Corners &d, const std::vector<Corners> &textures, const GLint *attributes) {
    GLuint vao = 0;
    glGenVertexArrays(1, &vao);
    // Core contexts refuse to draw without a vertex array object, so one is made for this draw and
    // deleted after it.
    glBindVertexArray(vao);
    std::vector<GLuint> buffers;
    std::vector<GLuint> enabled;
    const auto bind = [&](GLint attribute, const Corners &r) {
        if (attribute < 0)
            return;
        float data[16];
        cornerData(r, data);
        GLuint b = 0;
        glGenBuffers(1, &b);
        buffers.push_back(b);
        glBindBuffer(GL_ARRAY_BUFFER, b);
        glBufferData(GL_ARRAY_BUFFER, sizeof data, data, GL_STATIC_DRAW);
        // The pointer call records the buffer bound at that moment, so each attribute can have its
        // own buffer. The null pointer is byte offset 0 in it.
        glVertexAttribPointer(GLuint(attribute), 4, GL_FLOAT, GL_FALSE, 0, nullptr);
        glEnableVertexAttribArray(GLuint(attribute));
        enabled.push_back(GLuint(attribute));
    };
    // Without an attribute table the position goes to attribute 0 and no texture coordinates are
    // sent.
    bind(attributes != nullptr ? attributes[0] : 0, d);
    for (std::size_t k = 0; k < textures.size() && k + 1 < std::size_t(kMaxSamplers); ++k)
        if (attributes != nullptr)
            bind(attributes[k + 1], textures[k]);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    for (GLuint a : enabled)
        glDisableVertexAttribArray(a);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glBindVertexArray(0);
    if (!buffers.empty())
        glDeleteBuffers(GLsizei(buffers.size()), buffers.data());
    glDeleteVertexArrays(1, &vao);
}

// Ignores a pending GL_INVALID_OPERATION; any other pending error throws.
void toleratingInvalidOperation() {
    const GLenum e = glGetError();
    if (e != GL_NO_ERROR && e != GL_INVALID_OPERATION)
        throw Exception("GL error", reinterpret_cast<const char *>(gluErrorString(e)));
}

void drawMesh(const Mesh &m) {
    glPushAttrib(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    // The attribute stack and the client states below do not exist in core contexts, where these
    // calls raise GL_INVALID_OPERATION.
    toleratingInvalidOperation();
    glDisable(GL_BLEND);
    glDisable(GL_DEPTH_TEST);
    glBindBuffer(GL_ARRAY_BUFFER, m.vertices);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, m.indices);
    glEnableClientState(GL_VERTEX_ARRAY);
    toleratingInvalidOperation();
    glEnableClientState(GL_TEXTURE_COORD_ARRAY);
    toleratingInvalidOperation();
    // Draws one strip between each row of vertices and the next. A vertex is two floats, 8 bytes,
    // so floatsPerRow counts vertices here. With 4 per row and 3 rows there are two strips; strip
    // 1 takes positions from byte 32 and texture coordinates from byte 4 * 8 * (1 + 3) = 128.
    // Writing r + 1 < rows avoids the unsigned wrap of rows - 1 when there are no rows.
    for (std::uint64_t r = 0; r + 1 < m.rows; ++r) {
        glVertexPointer(2, GL_FLOAT, 0, reinterpret_cast<const void *>(std::uintptr_t(m.floatsPerRow * 8 * r)));
        glTexCoordPointer(2, GL_FLOAT, 0,
                          reinterpret_cast<const void *>(std::uintptr_t(m.floatsPerRow * 8 * (r + m.rows))));
        // The same 2 * floatsPerRow indices serve each strip, because the pointers above move down
        // by one row instead.
        glDrawElements(GL_QUAD_STRIP, GLsizei(m.floatsPerRow * 2), GL_UNSIGNED_INT, nullptr);
    }
    glDisableClientState(GL_VERTEX_ARRAY);
    glDisableClientState(GL_TEXTURE_COORD_ARRAY);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
    glPopAttrib();
    checkError();
}

// The area as one quad: each input's texture coordinates follow its own rectangle and
// orientation; a drawable's corners, when set, place the quad.
void drawArea(const GLDriverContext &c, const Rect &area, const GLMemory &output, GLMemory *const *inputs,
              int inputCount, const GLint *attributes) {
    Corners d{float(area.x0 - output.rect.x0), float(area.y0 - output.rect.y0), float(area.x1 - output.rect.x0),
              float(area.y1 - output.rect.y0)};
    std::vector<Corners> t;
    for (int i = 0; i < inputCount; ++i) {
        const GLMemory *in = inputs[i];
        Corners r = d;
        if (in != nullptr) {
            // Coordinates are in pixels from the input's own origin. For an area from (10, 20) to
            // (30, 40), an input starting at (0, 0) is read from (10, 20) to (30, 40), while an
            // output starting at (10, 20) is drawn from (0, 0) to (20, 20). A null input keeps the
            // output's corners, so list positions still match.
            r = {float(area.x0 - in->rect.x0), float(area.y0 - in->rect.y0), float(area.x1 - in->rect.x0),
                 float(area.y1 - in->rect.y0)};
            // Bits 0 and 1 of the flags stand for horizontal and vertical orientation. Only a
            // difference between input and output mirrors an axis; two images flipped the same way
            // are copied straight.
            const std::uint32_t differ = in->format.flags ^ output.format.flags;
            if (differ & 1)
                std::swap(r.x0, r.x1);
            if (differ & 2)
                std::swap(r.y0, r.y1);
        }
        t.push_back(r);
    }
    // Replaces the position alone and comes after the texture corners are worked out, so the same
    // source area is stretched over the set quad.
    if (output.quadSet())
        d = {float(output.quad[0]), float(output.quad[1]), float(output.quad[2]), float(output.quad[3])};
    if (!c.caps.programmable) {
        // GL_QUADS wants the corners in order around the edge, unlike the strip in cornerData:
        // (x0,y0), (x1,y0), (x1,y1), (x0,y1). That is why corners 0 and 3 take the left texture
        // edge and corners 0 and 1 take y0.
        const float xs[4] = {d.x0, d.x1, d.x1, d.x0}, ys[4] = {d.y0, d.y0, d.y1, d.y1};
        glBegin(GL_QUADS);
        for (int corner = 0; corner < 4; ++corner) {
            for (int i = 0; i < inputCount; ++i) {
                const float tx = corner == 0 || corner == 3 ? t[std::size_t(i)].x0 : t[std::size_t(i)].x1;
                const float ty = corner < 2 ? t[std::size_t(i)].y0 : t[std::size_t(i)].y1;
                if (inputCount == 1)
                    glTexCoord2f(tx, ty);
                else
                    glMultiTexCoord2f(GLenum(GL_TEXTURE0 + i), tx, ty);
            }
            glVertex2f(xs[corner], ys[corner]);
        }
        glEnd();
    } else {
        drawQuad(d, t, attributes);
    }
}

} // namespace

void draw(Vek::GPGPU::Host *host, GLDriverContext &c, SL::Program *program, const Rect &area, GLMemory &output,
          GLMemory *mesh, GLMemory *const *inputs, int inputCount, const GLenum *units, const GLint *attributes) {
    makeWorkingCurrent(c);
    SL::Program *effective = program;
    bool boundPassThrough = false;
    // With no program given, the fixed pipeline is used only for U8 output on a context without
    // shaders. Other cases draw with the cached pass-through program, whose own units and
    // attributes replace the caller's.
    if (effective == nullptr && (c.caps.programmable || output.format.type != SampleType::U8)) {
        effective = builtInProgram(host, c, "null", kPassThroughText);
        useProgram(*effective);
        units = effective->units.data();
        attributes = effective->attributes.data();
        boundPassThrough = true;
        setViewportScale(*effective, output);
    }
    if (inputCount > kMaxSamplers)
        throw Exception("Driver_GL_RunProgram", formatToString("more than %d inputs", kMaxSamplers));
    GLuint timer = 0;
    if (c.timing && c.caps.timerQuery) {
        glGenQueries(1, &timer);
        glBeginQuery(GL_TIME_ELAPSED, timer);
    }
    std::vector<std::pair<GLenum, GLenum>> bound; // unit, target
    // Undoes exactly the bindings recorded in bound, then returns to unit 0. Clearing the list
    // makes a second call do nothing more, which matters if an error is thrown after the first.
    const auto unbind = [&] {
        for (auto [unit, target] : bound) {
            glActiveTexture(unit);
            glBindTexture(target, 0);
            if (effective == nullptr)
                glDisable(target);
        }
        glActiveTexture(GL_TEXTURE0);
        bound.clear();
    };
    try {
        for (int i = 0; i < inputCount; ++i) {
            const GLMemory *in = inputs[i];
            const GLenum unit = units != nullptr ? units[i] : GLenum(GL_TEXTURE0 + i);
            if (unit == 0 || in == nullptr)
                continue;
            GLenum minFilter = GL_NEAREST, magFilter = GL_NEAREST;
            // Bit i of samplerMask gives input i the program's own filters; the others are read
            // with GL_NEAREST, which returns texels unblended.
            if (effective != nullptr && (effective->samplerMask & (1 << i)) != 0) {
                minFilter = effective->minFilter;
                magFilter = effective->magFilter;
            }
            glActiveTexture(unit);
            glBindTexture(in->texture.target, in->texture.name);
            if (effective == nullptr)
                glEnable(in->texture.target);
            bound.emplace_back(unit, in->texture.target);
            // Set on each draw because a texture's default minifying filter uses mipmaps, and a
            // texture without them would count as incomplete.
            glTexParameteri(in->texture.target, GL_TEXTURE_MIN_FILTER, GLint(minFilter));
            glTexParameteri(in->texture.target, GL_TEXTURE_MAG_FILTER, GLint(magFilter));
            glTexParameteri(in->texture.target, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
            glTexParameteri(in->texture.target, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        }
        if (effective != nullptr && (effective->blendSource != 0 || effective->blendDestination != 0)) {
            glBlendFunc(effective->blendSource, effective->blendDestination);
            glEnable(GL_BLEND);
        } else {
            glDisable(GL_BLEND);
        }
        checkError();
        if (mesh != nullptr && mesh->mesh.valid) {
            drawMesh(mesh->mesh);
        } else {
            drawArea(c, area, output, inputs, inputCount, attributes);
            checkError();
        }
        unbind();
    } catch (...) {
        unbind();
        if (timer != 0) {
            // The query has to be ended on this path too, or the next glBeginQuery for elapsed
            // time would fail.
            glEndQuery(GL_TIME_ELAPSED);
            glDeleteQueries(1, &timer);
        }
        if (boundPassThrough)
            glUseProgram(0);
        throw;
    }
    if (timer != 0) {
        glEndQuery(GL_TIME_ELAPSED);
        GLuint64 ns = 0;
        // Waits until the GPU has finished the timed commands, so timing slows the draw down. The
        // result is in nanoseconds: 2500000 becomes 0.0025 seconds.
        glGetQueryObjectui64v(timer, GL_QUERY_RESULT, &ns);
        glDeleteQueries(1, &timer);
        c.gpuTime = float(double(ns) * 1e-9);
    }
    if (output.mesh.valid)
        meshReadBack(host, c, output, output);
    if (boundPassThrough)
        glUseProgram(0);
    checkError();
}

void drawTestQuad(GLDriverContext &c, GLuint texture) {
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_RECTANGLE, texture);
    glTexParameteri(GL_TEXTURE_RECTANGLE, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_RECTANGLE, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    // Both branches draw a 16 by 16 quad with the horizontal coordinate running from 0 to 2, so
    // each of the first two texels spans 8 pixels. The vertical coordinate stays 0, which keeps to
    // the first row.
    if (!c.caps.programmable) {
        glEnable(GL_TEXTURE_RECTANGLE);
        glColor4f(1, 1, 1, 1);
        glBegin(GL_QUADS);
        glTexCoord2f(0, 0);
        glVertex2f(0, 0);
        glTexCoord2f(2, 0);
        glVertex2f(16, 0);
        glTexCoord2f(2, 0);
        glVertex2f(16, 16);
        glTexCoord2f(0, 0);
        glVertex2f(0, 16);
        glEnd();
        glDisable(GL_TEXTURE_RECTANGLE);
    } else {
        // Shares the "null" entry with draw. If this call comes first, the entry is stored with a
        // null host.
        SL::Program *p = builtInProgram(nullptr, c, "null", kPassThroughText);
        useProgram(*p);
        if (p->viewportScale >= 0)
            glUniform2f(p->viewportScale, 2.0f / 16, 2.0f / 16);
        // Corner order (x0,y0), (x0,y1), (x1,y0), (x1,y1): the texture coordinates (0,0),
        // (0,0), (2,0), (2,0) put texel 0 on the left edge and texel 1 on the right.
        drawQuad({0, 0, 16, 16}, {{0, 0, 2, 0}}, p->attributes.data());
        glUseProgram(0);
    }
    glBindTexture(GL_TEXTURE_RECTANGLE, 0);
    checkError();
}

int runVariant(Vek::GPGPU::Host *host, void *context, void *program, const Rect &area, void *outputMemory, void *mesh,
               void *const *inputs, int inputCount, const KernelArgument *arguments, void *) {
    GLDriverContext &c = record(context);
    makeWorkingCurrent(c);
    auto *p = program != nullptr ? static_cast<SL::Program *>(static_cast<Vek::GL::Program *>(program)) : nullptr;
    GLMemory *output = memoryOf(outputMemory);
    if (inputCount < 0 || inputCount > kMaxSamplers)
        throw Exception("Driver_GL_RunProgram", formatToString("more than %d inputs", kMaxSamplers));
    std::vector<GLMemory *> in(std::size_t(inputCount), nullptr);
    for (int i = 0; i < inputCount; ++i) {
        // An input on unit 0 is never looked at: its pointer may be null, it isn't uploaded, and
        // draw receives a null in its place.
        if (p != nullptr && p->units[std::size_t(i)] == 0)
            continue;
        GLMemory *m = memoryOf(inputs[i]);
        if (m == nullptr)
            throw Exception("Driver_GL_RunProgram", "missing input");
        if (output == nullptr)
            throw Exception("Driver_GL_RunProgram", "missing output");
        // Reading a texture while drawing into it gives undefined results in GL. Comparing
        // framebuffer names also catches two different memory objects that share one framebuffer.
        if (m == output ||
            (m->framebuffer.valid && output->framebuffer.valid && m->framebuffer.name == output->framebuffer.name))
            throw Exception("Driver_GL_RunProgram", "output is an input");
        upload(host, context, m, Vek::GPGPU::UseCode::DeviceRead);
        in[std::size_t(i)] = m;
    }
    // Repeats the check for a run with no inputs, or with each of them skipped, where the loop
    // never reached its own test.
    if (output == nullptr)
        throw Exception("Driver_GL_RunProgram", "missing output");
    // Stands outside the try block, so endMemoryUse is called only for a use that began.
    beginMemoryUse(host, context, outputMemory);
    try {
        if (p != nullptr && p->created)
            useProgram(*p);
        else
            glUseProgram(0);
        if (p != nullptr) {
            setArguments(*p, arguments);
            if (c.caps.programmable)
                setViewportScale(*p, *output);
        }
        checkError();
        draw(host, c, p, area, *output, mesh != nullptr ? memoryOf(mesh) : nullptr, in.data(), inputCount,
             p != nullptr ? p->units.data() : nullptr, p != nullptr ? p->attributes.data() : nullptr);
    } catch (...) {
        glUseProgram(0);
        // The inner try keeps a second failure during clean-up from replacing the exception that
        // is already on its way to the caller.
        try {
            endMemoryUse(host, context, outputMemory);
        } catch (...) {
        }
        throw;
    }
    glUseProgram(0);
    try {
        endMemoryUse(host, context, outputMemory);
    } catch (...) {
    }
    return 0;
}

int runProgram(Vek::GPGPU::Host *host, void *context, void *program, const Rect &area, void *outputMemory,
               void *const *inputs, int inputCount, const KernelArgument *arguments, void *work) {
    return runVariant(host, context, program, area, outputMemory, nullptr, inputs, inputCount, arguments, work);
}

} // namespace Vek::GL
